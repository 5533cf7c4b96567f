/*
 * Keeps two requests from acting on one fiscal document or bank charge at once, and checks what
 * the fiscal authority answers before it is stored. The shared state is the row's
 * em_processamento: null is free, a timestamp is an operation in progress for fifteen minutes,
 * 'infinity' is a lost reply that a query must settle. TFiscalReserva takes the mark, then
 * releases it with the result or turns it into a wait. A query notes the row's version (xmin)
 * first and compares it under lock before writing. TFiscalContrato gathers a reply's faults, and
 * the guard columns must be ensured before the statements run.
 */
#include "commands/fiscal/uFiscalEstado.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalXmlLeitor.hpp"
#include "commands/uBoundedLockWaits.hpp"
#include "core/uJsonBounded.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Each block reads the catalogue first, so a database that already has the mark and the wide columns never sees an
// ALTER TABLE. Schema, table and columns are fixed names chosen here.
std::string GarantiaDaGuarda(
    std::string_view esquema, std::string_view tabela, std::string_view largas, std::string_view extra = {}
) {
    // The block returns early when the table does not exist, so a database without this kind of
    // document is left alone. `largas` is pasted inside IN (...), so its names come already quoted
    // and separated by commas. A text column has a null character_maximum_length, which is why a
    // column widened once is not picked up by the loop again. `extra` runs after the two mark
    // columns exist and before the widening.
    return fmt::format(
        R"sql(
DO $guarda$
DECLARE c record;
BEGIN
    IF to_regclass('{0}.{1}') IS NULL THEN RETURN; END IF;
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = '{0}' AND table_name = '{1}' AND column_name = 'em_processamento') THEN
        ALTER TABLE {0}.{1} ADD COLUMN IF NOT EXISTS em_processamento TIMESTAMP;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = '{0}' AND table_name = '{1}' AND column_name = 'aguarda_confirmacao') THEN
        ALTER TABLE {0}.{1} ADD COLUMN IF NOT EXISTS aguarda_confirmacao TEXT;
    END IF;{3}
    FOR c IN SELECT column_name FROM information_schema.columns
              WHERE table_schema = '{0}' AND table_name = '{1}' AND character_maximum_length IS NOT NULL
                AND column_name IN ({2}) LOOP
        EXECUTE format('ALTER TABLE {0}.{1} ALTER COLUMN %I TYPE text', c.column_name);
    END LOOP;
END
$guarda$
)sql",
        esquema,
        tabela,
        largas,
        extra
    );
}
// One more column a kind needs, added only when the catalogue lacks it.
std::string ColunaSeFaltar(
    std::string_view esquema, std::string_view tabela, std::string_view coluna, std::string_view tipo
) {
    // A fragment for the `extra` of GarantiaDaGuarda, not a statement of its own: IF ... END IF is
    // valid only inside the DO block. It starts with a line break so that fragments can be joined
    // one after another.
    return fmt::format(
        R"sql(
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = '{0}' AND table_name = '{1}' AND column_name = '{2}') THEN
        ALTER TABLE {0}.{1} ADD COLUMN IF NOT EXISTS {2} {3};
    END IF;)sql",
        esquema,
        tabela,
        coluna,
        tipo
    );
}
// A document's lists (items, instalments, drivers, referenced documents, ...) are part of what a query was sent
// about: every write to one of them writes the document's row too, in the same transaction, so its version (xmin)
// moves and a late verdict meets an edited document. One trigger function for every kind, made once (a changed
// body takes a new name); each list gets its trigger when the catalogue lacks it. `filhos` are pairs of a list
// table and its column naming the document.
std::string VersaoPelasListas(
    std::string_view documento, std::initializer_list<std::pair<std::string_view, std::string_view>> filhos
) {
    // UPDATE ... SET id = id changes no value, yet PostgreSQL writes a new row version, and that
    // moves xmin. Both NEW and OLD are looked up, so a list row moved from document 7 to document
    // 9 moves the version of both; on an insert or a delete the missing side gives null and
    // matches nothing. The column name arrives as text, hence the trip through to_jsonb. The body
    // is quoted with $f$ because $guarda$ already encloses the whole block.
    std::string sql = R"sql(
    IF to_regprocedure('fiscal.f_lista_versao_documento()') IS NULL THEN
    CREATE FUNCTION fiscal.f_lista_versao_documento() RETURNS trigger LANGUAGE plpgsql AS $f$
    BEGIN
        EXECUTE format('UPDATE %s SET id = id WHERE id = ANY($1)', TG_ARGV[0])
          USING ARRAY[CAST(to_jsonb(NEW) ->> TG_ARGV[1] AS bigint), CAST(to_jsonb(OLD) ->> TG_ARGV[1] AS bigint)];
        RETURN NULL;
    END
    $f$;
    END IF;)sql";
    // For the pair {"nfe.nfeprod", "idnfe"} of nfe.nfe, the trigger gets 'nfe.nfe' as TG_ARGV[0]
    // and 'idnfe' as TG_ARGV[1]. The same trigger name is used on each list table, so the
    // catalogue check must also compare tgrelid; by name alone the first list would hide the
    // others. A list table that does not exist is skipped.
    for (const auto& [tabela, coluna] : filhos)
        sql += fmt::format(
            R"sql(
    IF to_regclass('{0}') IS NOT NULL THEN
        IF NOT EXISTS (SELECT 1 FROM pg_trigger
                        WHERE tgname = 'trg_lista_versao_documento' AND tgrelid = to_regclass('{0}')) THEN
            CREATE TRIGGER trg_lista_versao_documento AFTER INSERT OR UPDATE OR DELETE ON {0}
                FOR EACH ROW EXECUTE FUNCTION fiscal.f_lista_versao_documento('{1}', '{2}');
        END IF;
    END IF;)sql",
            tabela,
            documento,
            coluna
        );
    return sql;
}
// The kGuarda objects further down are built from these strings. Within one source file, dynamic
// initialisation runs in order of definition, so these constants have to stay above them.
const std::string kGarantirNFe = GarantiaDaGuarda(
    "nfe",
    "nfe",
    "'idnfe', 'nprot', 'dig_val'",
    VersaoPelasListas("nfe.nfe", {{"nfe.nfeprod", "idnfe"}, {"nfe.nfeduplicatas", "idnfe"}})
);
// A table added later that holds part of a manifest belongs in this list too: without its trigger,
// an edit there leaves the xmin of mdfe.mdfe as it was, and FiscalVersaoVigente would accept a
// reply about the older content.
const std::string kGarantirMDFe = GarantiaDaGuarda(
    "mdfe",
    "mdfe",
    "'protocolo', 'nprot', 'chavemdfe', 'chmdfe', 'situacao'",
    VersaoPelasListas(
        "mdfe.mdfe",
        {{"mdfe.mdfe_condutor", "idmdfe"},
         {"mdfe.mdfe_veic_reboque", "idmdfe"},
         {"mdfe.mdfe_nfe", "idmdfe"},
         {"mdfe.mdfe_cte", "idmdfe"},
         {"mdfe.mdfe_nf", "idmdfe"},
         {"mdfe.mdfe_percurso", "idmdfe"},
         {"mdfe.mdfe_parcela", "idmdfe"},
         {"mdfe.mdfe_componente", "idmdfe"},
         {"mdfe.ciot_dados", "idmdfe"}}
    )
);
// A unique index among a kind's live rows (one number per company and series, one live draft per service order); a
// database whose rows already break the rule keeps working (the warning says why) with the family's checks under
// its lock.
std::string IndiceUnicoSeFaltar(std::string_view esquema, std::string_view nome, std::string_view definicao) {
    // The inner BEGIN ... EXCEPTION is a subtransaction: repeated rows undo only the index
    // creation and the rest of the DO block goes on. The index is then still missing, so a later
    // run of the block tries it again. The name in CREATE INDEX has no schema because PostgreSQL
    // puts an index in the schema of its table, which is where to_regclass looks for it.
    // `definicao` carries the table, the columns and the WHERE that says which rows count as live.
    return fmt::format(
        R"sql(
    IF to_regclass('{0}.{1}') IS NULL THEN
        BEGIN
            CREATE UNIQUE INDEX IF NOT EXISTS {1} ON {2};
        EXCEPTION WHEN unique_violation THEN
            RAISE WARNING '{1} não criado: há linhas repetidas';
        END;
    END IF;)sql",
        esquema,
        nome,
        definicao
    );
}
// The key's code of a CT-e, fixed at its first send; one live CT-e per number of a company's series.
const std::string kGarantirCTe = GarantiaDaGuarda(
    "cte",
    "cte",
    "'chave_acesso', 'protocolo_autorizacao', 'protocolo_cancelamento', 'msnstat'",
    ColunaSeFaltar("cte", "cte", "cct", "INTEGER") +
        VersaoPelasListas(
            "cte.cte",
            {{"cte.cte_documento", "id_cte"},
             {"cte.cte_veiculo", "id_cte"},
             {"cte.cte_condutor", "id_cte"},
             {"cte.cte_componente_valor", "id_cte"},
             {"cte.cte_seguro", "id_cte"}}
        ) +
        IndiceUnicoSeFaltar(
            "cte",
            "uq_cte_numero_vivo",
            "cte.cte (idemp, modelo, serie, numero) WHERE COALESCE(status, '') NOT IN ('L', 'Lixeira') AND "
            "COALESCE(numero, 0) > 0"
        )
);
// The issuer's state and municipality an NFS-e was sent from; one live draft per RPS number of a company, per
// service order of the tenant, one NFS-e per municipal number.
const std::string kGarantirNFSe = GarantiaDaGuarda(
    "nfse",
    "nfse",
    "'numero_nfse', 'protocolo', 'codigo_verificacao', 'chave_nfse'",
    ColunaSeFaltar("nfse", "nfse", "emit_uf", "TEXT") + ColunaSeFaltar("nfse", "nfse", "emit_codmuncp", "TEXT") +
        IndiceUnicoSeFaltar(
            "nfse", "uq_nfse_rps_vivo", "nfse.nfse (idemp, numero) WHERE NOT lixeira AND COALESCE(numero, 0) > 0"
        ) +
        IndiceUnicoSeFaltar("nfse", "uq_nfse_os_viva", "nfse.nfse (idos) WHERE NOT lixeira AND idos IS NOT NULL") +
        IndiceUnicoSeFaltar(
            "nfse", "uq_nfse_numero_nfse", "nfse.nfse (idemp, numero_nfse) WHERE COALESCE(numero_nfse, '') <> ''"
        )
);
constexpr std::string_view kGarantirBoleto = R"sql(
DO $guarda$
DECLARE c record;
BEGIN
    IF to_regclass('financeiro.cobranca_bancaria') IS NULL THEN RETURN; END IF;
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = 'financeiro' AND table_name = 'cobranca_bancaria'
                      AND column_name = 'em_processamento') THEN
        ALTER TABLE financeiro.cobranca_bancaria ADD COLUMN IF NOT EXISTS em_processamento TIMESTAMP;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = 'financeiro' AND table_name = 'cobranca_bancaria'
                      AND column_name = 'aguarda_confirmacao') THEN
        ALTER TABLE financeiro.cobranca_bancaria ADD COLUMN IF NOT EXISTS aguarda_confirmacao TEXT;
    END IF;
    -- Whether the bank last named the boleto registered: set only from a state a reply names, never from its words.
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = 'financeiro' AND table_name = 'cobranca_bancaria'
                      AND column_name = 'registrada_no_banco') THEN
        ALTER TABLE financeiro.cobranca_bancaria
            ADD COLUMN IF NOT EXISTS registrada_no_banco BOOLEAN NOT NULL DEFAULT FALSE;
        -- What was stored before is read as it was: a later state the bank names sets it anew.
        UPDATE financeiro.cobranca_bancaria SET registrada_no_banco = TRUE
         WHERE upper(btrim(COALESCE(situacao_banco, ''))) IN ('REGISTRADA', 'REGISTRADO');
    END IF;
    FOR c IN SELECT table_name, column_name FROM information_schema.columns
              WHERE table_schema = 'financeiro' AND character_maximum_length IS NOT NULL
                AND ((table_name = 'cobranca_bancaria'
                      AND column_name IN ('nosso_numero', 'linha_digitavel', 'codigo_barras', 'protocolo_externo',
                                          'situacao_banco'))
                     OR (table_name = 'tb001' AND column_name = 'nosso_numero_boleto')) LOOP
        EXECUTE format('ALTER TABLE financeiro.%I ALTER COLUMN %I TYPE text', c.table_name, c.column_name);
    END LOOP;
    -- A title leaves the open ones (settled, binned, cancelled, renegotiated) by every road only when its boleto is
    -- not out at the bank (a live mark), and only settled while the bank holds the charge: the customer would
    -- otherwise pay a boleto of a title taken back. The boleto row is locked, so an operation taking it waits. Made
    -- once (a changed body takes a new name), so no first use ever rewrites the catalogue under another one.
    IF to_regprocedure('financeiro.f_tb001_boleto()') IS NULL THEN
    CREATE FUNCTION financeiro.f_tb001_boleto() RETURNS trigger LANGUAGE plpgsql AS $f$
    DECLARE b record;
    BEGIN
        SELECT status, em_processamento INTO b FROM financeiro.cobranca_bancaria
         WHERE idemp = NEW.idemp AND idtitulo = NEW.id
           FOR UPDATE;
        IF NOT FOUND THEN RETURN NEW; END IF;
        IF b.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes' THEN
            RAISE EXCEPTION 'Título % com cobrança em processamento ou aguardando confirmação do banco: consulte a cobrança',
                NEW.id;
        END IF;
        IF NEW.status <> 'F' AND b.status IN ('PENDENTE_GERACAO', 'GERADA', 'REGISTRADA') THEN
            RAISE EXCEPTION 'Título % com boleto % no banco: cancele a cobrança antes', NEW.id, lower(b.status);
        END IF;
        RETURN NEW;
    END
    $f$;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_trigger
                    WHERE tgname = 'trg_tb001_boleto' AND tgrelid = 'financeiro.tb001'::regclass) THEN
        CREATE TRIGGER trg_tb001_boleto BEFORE UPDATE OF status ON financeiro.tb001 FOR EACH ROW
            WHEN (OLD.status IN ('A', 'P', 'I') AND NEW.status NOT IN ('A', 'P', 'I'))
            EXECUTE FUNCTION financeiro.f_tb001_boleto();
    END IF;
END
$guarda$
)sql";
}  // namespace

namespace {
// The statements every kind shares, on its own table (a fixed name chosen here).
struct TSqlGuarda {
    // Marca reads a live mark without locking; Travar reads the row marked or not and keeps it
    // locked until the transaction ends. Anotar writes the operation's name on a mark in progress.
    // Vencer turns a named mark older than fifteen minutes into a wait, while a nameless one of
    // that age simply stops counting. Liberar ends a mark in progress, Aguardar starts a wait and
    // Confirmar ends one, so the first and the last cannot undo each other's state.
    std::string Marca, Liberar, Aguardar, Confirmar, Travar, Anotar, Vencer;
};
// `cancelado` is the table's condition of a cancelled document: nothing is left to confirm on one, so a lost reply
// (of a cancellation a query already decided) never puts it back to waiting.
TSqlGuarda SqlGuarda(std::string_view tabela, std::string_view cancelado) {
    // The texts fill the struct by position and are all strings, so a swap here would compile and
    // run the wrong statement: keep the order of the members. Since 'infinity' is later than any
    // time, the fifteen-minute comparison holds for a wait however old it is, and a wait does not
    // lapse.
    return {
        fmt::format(
            R"sql(
SELECT em_processamento = 'infinity' AS aguardando, COALESCE(aguarda_confirmacao, '') AS operacao,
       CAST(xmin AS text) AS versao
  FROM {} WHERE id = :id AND idemp = :idemp AND em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
)sql",
            tabela
        ),
        // Only a mark in progress: a document awaiting confirmation waits for its query.
        fmt::format(
            R"sql(
UPDATE {} SET em_processamento = NULL, aguarda_confirmacao = NULL
 WHERE id = :id AND idemp = :idemp AND em_processamento <> 'infinity'
)sql",
            tabela
        ),
        fmt::format(
            R"sql(
UPDATE {0}
   SET em_processamento = CASE WHEN {1} THEN NULL ELSE CAST('infinity' AS timestamp) END,
       aguarda_confirmacao = CASE WHEN {1} THEN NULL ELSE CAST(:operacao AS text) END
 WHERE id = :id AND idemp = :idemp
)sql",
            tabela,
            cancelado
        ),
        fmt::format(
            R"sql(
UPDATE {} SET em_processamento = NULL, aguarda_confirmacao = NULL
 WHERE id = :id AND idemp = :idemp AND em_processamento = 'infinity'
)sql",
            tabela
        ),
        fmt::format(
            R"sql(
SELECT COALESCE(em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes', FALSE) AS marcado,
       COALESCE(em_processamento = 'infinity', FALSE) AS aguardando, COALESCE(aguarda_confirmacao, '') AS operacao,
       CAST(xmin AS text) AS versao
  FROM {} WHERE id = :id AND idemp = :idemp
   FOR UPDATE
)sql",
            tabela
        ),
        fmt::format(
            R"sql(
UPDATE {} SET aguarda_confirmacao = CAST(:operacao AS text)
 WHERE id = :id AND idemp = :idemp AND em_processamento <> 'infinity'
)sql",
            tabela
        ),
        fmt::format(
            R"sql(
UPDATE {} SET em_processamento = 'infinity'
 WHERE id = :id AND idemp = :idemp AND em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes'
   AND COALESCE(aguarda_confirmacao, '') <> ''
)sql",
            tabela
        ),
    };
}
// These strings hold the statement texts used by the kGuarda constants below, so they must be
// defined before them and live as long as the program.
const TSqlGuarda kSqlNFe = SqlGuarda("nfe.nfe", "COALESCE(situacao, '') = 'Cancelada'");
// Where situacao is null the test can come out null; CASE WHEN treats that as not cancelled, so
// the wait is still written.
const TSqlGuarda kSqlCTe = SqlGuarda("cte.cte", "(situacao = 3 OR COALESCE(status, '') = 'Cancelado')");
// A cancelled manifest may keep status 'A' and show its cancellation only in cstat 101, hence the
// second half of the condition. The same test appears in the situacao and vigencia statements of
// kGuardaMDFe, and the three must agree.
const TSqlGuarda kSqlMDFe =
    SqlGuarda("mdfe.mdfe", "(COALESCE(situacao, '') = 'CANCELADO' OR (status = 'A' AND COALESCE(cstat, 0) = 101))");
const TSqlGuarda kSqlNFSe = SqlGuarda("nfse.nfse", "COALESCE(status, '') = 'CANCELADO'");
const TSqlGuarda kSqlBoleto = SqlGuarda("financeiro.cobranca_bancaria", "COALESCE(status, '') = 'CANCELADA'");
}  // namespace

// The members are given by position, as in the other kinds. The vigencia statement asks for more
// than the word 'Autorizada': a row with that situacao but a blank idnfe or nprot gives autorizado
// false and the text 'Autorizada sem chave ou protocolo', which FiscalRecusaEmail shows to the
// user. A blank situacao reads as 'Em Digitação'.
const TFiscalTipoGuardado kGuardaNFe{
    "NF-e",
    "NFE",
    "fiscal.guarda.nfe",
    kGarantirNFe,
    {"fiscal.guarda.nfe.marca", kSqlNFe.Marca},
    {"fiscal.guarda.nfe.liberar", kSqlNFe.Liberar},
    {"fiscal.guarda.nfe.aguardar", kSqlNFe.Aguardar},
    {"fiscal.guarda.nfe.confirmar", kSqlNFe.Confirmar},
    {"fiscal.guarda.nfe.travar", kSqlNFe.Travar},
    {"fiscal.guarda.nfe.lixeira", R"sql(
SELECT COALESCE(status, 'A') = 'L' AS na_lixeira, COALESCE(nprot, '') AS protocolo
  FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"},
    {"fiscal.guarda.nfe.situacao", R"sql(
SELECT COALESCE(situacao, '') AS situacao, COALESCE(em_processamento = 'infinity', FALSE) AS aguardando
  FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"},
    {"fiscal.guarda.nfe.anotar", kSqlNFe.Anotar},
    {"fiscal.guarda.nfe.vencer", kSqlNFe.Vencer},
    {"fiscal.guarda.nfe.vigencia", R"sql(
SELECT CASE WHEN situacao = 'Autorizada' AND (TRIM(COALESCE(idnfe, '')) = '' OR TRIM(COALESCE(nprot, '')) = '')
            THEN 'Autorizada sem chave ou protocolo'
            ELSE COALESCE(NULLIF(TRIM(situacao), ''), 'Em Digitação') END AS situacao,
       (COALESCE(situacao, '') = 'Autorizada' AND TRIM(COALESCE(idnfe, '')) <> ''
        AND TRIM(COALESCE(nprot, '')) <> '') AS autorizado,
       COALESCE(situacao, '') = 'Cancelada' AS cancelado
  FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"},
};
// Two columns tell the state of a CT-e, the number situacao and the text status. For the displayed
// text either is enough, but autorizado needs situacao = 2, a status that does not deny it, and
// both key and protocol. The lixeira statement joins the authorisation and cancellation protocols,
// so either one is enough to keep the document out of the bin.
const TFiscalTipoGuardado kGuardaCTe{
    "CT-e",
    "CTE",
    "fiscal.guarda.cte",
    kGarantirCTe,
    {"fiscal.guarda.cte.marca", kSqlCTe.Marca},
    {"fiscal.guarda.cte.liberar", kSqlCTe.Liberar},
    {"fiscal.guarda.cte.aguardar", kSqlCTe.Aguardar},
    {"fiscal.guarda.cte.confirmar", kSqlCTe.Confirmar},
    {"fiscal.guarda.cte.travar", kSqlCTe.Travar},
    {"fiscal.guarda.cte.lixeira", R"sql(
SELECT COALESCE(status, '') IN ('L', 'Lixeira') AS na_lixeira,
       COALESCE(protocolo_autorizacao, '') || COALESCE(protocolo_cancelamento, '') AS protocolo
  FROM cte.cte WHERE id = :id AND idemp = :idemp
)sql"},
    {"fiscal.guarda.cte.situacao", R"sql(
SELECT COALESCE(status, '') AS situacao, COALESCE(em_processamento = 'infinity', FALSE) AS aguardando
  FROM cte.cte WHERE id = :id AND idemp = :idemp
)sql"},
    {"fiscal.guarda.cte.anotar", kSqlCTe.Anotar},
    {"fiscal.guarda.cte.vencer", kSqlCTe.Vencer},
    {"fiscal.guarda.cte.vigencia", R"sql(
SELECT CASE WHEN (situacao = 2 OR status = 'Autorizado')
                 AND (TRIM(COALESCE(chave_acesso, '')) = '' OR TRIM(COALESCE(protocolo_autorizacao, '')) = '')
            THEN 'Autorizado sem chave ou protocolo'
            WHEN situacao = 2 OR status = 'Autorizado' THEN 'Autorizado'
            WHEN situacao = 3 OR status = 'Cancelado' THEN 'Cancelado'
            WHEN status IN ('Denegado', 'Rejeitado') THEN status
            WHEN status IN ('L', 'Lixeira') THEN 'Lixeira'
            ELSE 'Rascunho' END AS situacao,
       (situacao = 2 AND COALESCE(status, '') NOT IN ('L', 'Lixeira', 'Cancelado', 'Denegado')
        AND TRIM(COALESCE(chave_acesso, '')) <> '' AND TRIM(COALESCE(protocolo_autorizacao, '')) <> '') AS autorizado,
       (situacao = 3 OR COALESCE(status, '') = 'Cancelado') AS cancelado
  FROM cte.cte WHERE id = :id AND idemp = :idemp
)sql"},
};
// In the CASE expressions the cancelled branch comes before the plain 'A' branch because a
// cancelled manifest can still have status 'A'; in the other order it would read as authorised. A
// closed manifest (status 'F') still counts as autorizado when it has key and protocol and is not
// cancelled, so it can be sent by e-mail. protocolo and nprot are joined because either column may
// hold the number.
const TFiscalTipoGuardado kGuardaMDFe{
    "MDF-e",
    "MDFE",
    "fiscal.guarda.mdfe",
    kGarantirMDFe,
    {"fiscal.guarda.mdfe.marca", kSqlMDFe.Marca},
    {"fiscal.guarda.mdfe.liberar", kSqlMDFe.Liberar},
    {"fiscal.guarda.mdfe.aguardar", kSqlMDFe.Aguardar},
    {"fiscal.guarda.mdfe.confirmar", kSqlMDFe.Confirmar},
    {"fiscal.guarda.mdfe.travar", kSqlMDFe.Travar},
    {"fiscal.guarda.mdfe.lixeira", R"sql(
SELECT COALESCE(status, '') = 'X' AS na_lixeira, COALESCE(protocolo, '') || COALESCE(nprot, '') AS protocolo
  FROM mdfe.mdfe WHERE id = :id AND idemp = :idemp
)sql"},
    {"fiscal.guarda.mdfe.situacao", R"sql(
SELECT CASE WHEN status = 'F' THEN 'ENCERRADO'
            WHEN status = 'A' AND (COALESCE(situacao, '') = 'CANCELADO' OR COALESCE(cstat, 0) = 101) THEN 'CANCELADO'
            WHEN status = 'A' THEN 'AUTORIZADO'
            ELSE 'RASCUNHO' END AS situacao,
       COALESCE(em_processamento = 'infinity', FALSE) AS aguardando
  FROM mdfe.mdfe WHERE id = :id AND idemp = :idemp
)sql"},
    {"fiscal.guarda.mdfe.anotar", kSqlMDFe.Anotar},
    {"fiscal.guarda.mdfe.vencer", kSqlMDFe.Vencer},
    {"fiscal.guarda.mdfe.vigencia", R"sql(
SELECT CASE WHEN status = 'X' THEN 'Lixeira'
            WHEN status = 'F' THEN 'Encerrado'
            WHEN status = 'A' AND (COALESCE(situacao, '') = 'CANCELADO' OR COALESCE(cstat, 0) = 101) THEN 'Cancelado'
            WHEN status = 'A' AND (TRIM(COALESCE(chavemdfe, '')) = ''
                                   OR TRIM(COALESCE(protocolo, '') || COALESCE(nprot, '')) = '')
                 THEN 'Autorizado sem chave ou protocolo'
            WHEN status = 'A' THEN 'Autorizado'
            ELSE 'Rascunho' END AS situacao,
       (status IN ('A', 'F') AND COALESCE(situacao, '') <> 'CANCELADO' AND COALESCE(cstat, 0) <> 101
        AND TRIM(COALESCE(chavemdfe, '')) <> ''
        AND TRIM(COALESCE(protocolo, '') || COALESCE(nprot, '')) <> '') AS autorizado,
       (COALESCE(situacao, '') = 'CANCELADO' OR (status = 'A' AND COALESCE(cstat, 0) = 101)) AS cancelado
  FROM mdfe.mdfe WHERE id = :id AND idemp = :idemp
)sql"},
};
// The two empty entries are the bin and the e-mail statements, which this kind does not have.
// FiscalRecusaEmail and FiscalRecusasLixeira throw for it; FiscalRecusaLixeira has no such check,
// so it must not be called with this kind.
const TFiscalTipoGuardado kGuardaNFSe{
    "NFS-e",
    "NFSE",
    "fiscal.guarda.nfse",
    kGarantirNFSe,
    {"fiscal.guarda.nfse.marca", kSqlNFSe.Marca},
    {"fiscal.guarda.nfse.liberar", kSqlNFSe.Liberar},
    {"fiscal.guarda.nfse.aguardar", kSqlNFSe.Aguardar},
    {"fiscal.guarda.nfse.confirmar", kSqlNFSe.Confirmar},
    {"fiscal.guarda.nfse.travar", kSqlNFSe.Travar},
    {},
    {"fiscal.guarda.nfse.situacao", R"sql(
SELECT COALESCE(status, '') AS situacao, COALESCE(em_processamento = 'infinity', FALSE) AS aguardando
  FROM nfse.nfse WHERE id = :id AND idemp = :idemp
)sql"},
    {"fiscal.guarda.nfse.anotar", kSqlNFSe.Anotar},
    {"fiscal.guarda.nfse.vencer", kSqlNFSe.Vencer},
    {},
};
// Guards the bank charge row with the same mark as the documents, so trg_tb001_boleto can refuse a
// change of the title while an operation is out. Like kGuardaNFSe it has no bin or e-mail
// statement.
const TFiscalTipoGuardado kGuardaBoleto{
    "Cobrança",
    "",
    "fiscal.guarda.boleto",
    kGarantirBoleto,
    {"fiscal.guarda.boleto.marca", kSqlBoleto.Marca},
    {"fiscal.guarda.boleto.liberar", kSqlBoleto.Liberar},
    {"fiscal.guarda.boleto.aguardar", kSqlBoleto.Aguardar},
    {"fiscal.guarda.boleto.confirmar", kSqlBoleto.Confirmar},
    {"fiscal.guarda.boleto.travar", kSqlBoleto.Travar},
    {},
    {"fiscal.guarda.boleto.situacao", R"sql(
SELECT COALESCE(status, '') AS situacao, COALESCE(em_processamento = 'infinity', FALSE) AS aguardando
  FROM financeiro.cobranca_bancaria WHERE id = :id AND idemp = :idemp
)sql"},
    {"fiscal.guarda.boleto.anotar", kSqlBoleto.Anotar},
    {"fiscal.guarda.boleto.vencer", kSqlBoleto.Vencer},
    {},
};

void FiscalGarantirGuarda(TCommandBase& cmd, const TFiscalTipoGuardado& tipo) {
    // Must run before any statement that names em_processamento or aguarda_confirmacao, since it
    // is what adds them. Functions here that take a TTransaction do not call it, so their callers
    // have to do it before they open the transaction.
    cmd.EnsureOnce(tipo.ChaveGarantia, tipo.Garantir);
}

namespace {
// The names match the :id and :idemp of the guard statements. The company is always part of the
// condition, so an id belonging to another company behaves like a row that does not exist.
TSqlParams Chave(int64_t id, int idemp) {
    return {{"id", static_cast<long long>(id)}, {"idemp", idemp}};
}
}  // namespace

// Vencer runs first so that a stopped operation is seen for what it is: a named mark 16 minutes
// old becomes 'infinity' and is reported as fmAguardando, while a nameless one of the same age is
// outside the query and gives fmNenhuma. A document that does not exist also gives fmNenhuma.
// Nothing is locked, so the answer can be old by the time it is used; a write must go through
// FiscalTravarParaEscrita.
TFiscalMarca FiscalMarca(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id) {
    FiscalGarantirGuarda(cmd, tipo);
    cmd.ExecuteCommand(tipo.Vencer, Chave(id, cmd.CurrentCompanyID()));
    const std::optional<ordered_json> row = cmd.QueryOne(tipo.Marca, Chave(id, cmd.CurrentCompanyID()));
    if (!row) return fmNenhuma;
    return TCommandBase::ReadBool(*row, "aguardando") ? fmAguardando : fmEmCurso;
}

// Any value other than fmAguardando gets the in-progress text, fmNenhuma included, so callers
// check that there is a mark before asking for its message.
std::string FiscalMensagemMarca(const TFiscalTipoGuardado& tipo, TFiscalMarca marca) {
    if (marca == fmAguardando)
        return fmt::format(
            "{} aguardando confirmação do VexaFiscal: consulte a situação antes de tentar novamente", tipo.Nome
        );
    return fmt::format("{} em processamento por outra requisição: aguarde o retorno", tipo.Nome);
}

// Three outcomes: nullopt when the document does not exist, an empty string when it may be sent,
// and otherwise the reason to show. A kind with no vigencia statement is a programming error and
// throws instead of answering.
std::optional<std::string> FiscalRecusaEmail(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id) {
    if (tipo.Vigencia.Text.empty()) throw std::logic_error(fmt::format("{} não é enviado por e-mail", tipo.Nome));
    const TFiscalMarca marca = FiscalMarca(cmd, tipo, id);
    const std::optional<ordered_json> row = cmd.QueryOne(tipo.Vigencia, Chave(id, cmd.CurrentCompanyID()));
    if (!row) return std::nullopt;
    // A live mark wins over the stored state: while a cancellation is out, the row may still say
    // authorised although the authority has already cancelled it.
    if (marca != fmNenhuma) return FiscalMensagemMarca(tipo, marca);
    // The notes are feminine (a nota), the other documents masculine (o conhecimento, o manifesto).
    const std::string_view g = tipo.Nome.starts_with("NF") ? "a" : "o";
    // Tested before autorizado, which is false for a cancelled document as well; the other order
    // would tell the user to wait for an authorisation that was already given and taken back.
    if (TCommandBase::ReadBool(*row, "cancelado"))
        return fmt::format("{} cancelad{}: não é enviad{} por e-mail como autorizad{}", tipo.Nome, g, g, g);
    if (!TCommandBase::ReadBool(*row, "autorizado"))
        return fmt::format(
            "{} não autorizad{} ({}): só é enviad{} por e-mail depois de autorizad{}",
            tipo.Nome,
            g,
            TCommandBase::ReadText(*row, "situacao"),
            g,
            g
        );
    return std::string();
}

// Nullopt means no such document, an empty string means the caller may write, and text is the
// refusal. Travar locks the row, so no other request can take the mark between this check and the
// caller's write, provided both happen in the same transaction.
std::optional<std::string> FiscalTravarParaEscrita(
    TTransaction& tx, const TFiscalTipoGuardado& tipo, int64_t id, int idemp
) {
    tx.Command(tipo.Vencer, Chave(id, idemp));
    const std::optional<ordered_json> row = tx.QueryOne(tipo.Travar, Chave(id, idemp));
    if (!row) return std::nullopt;
    if (!TCommandBase::ReadBool(*row, "marcado")) return std::string();
    return FiscalMensagemMarca(tipo, TCommandBase::ReadBool(*row, "aguardando") ? fmAguardando : fmEmCurso);
}

// The row stays locked by FiscalTravarParaEscrita, so the second statement reads the same state as
// the first. The order of the answers is fixed: already in the bin, then marked, then holding a
// protocol. A document in the bin is therefore reported as such even with a mark on it. A default
// value means nothing stands in the way.
std::optional<TFiscalRecusaLixeira> FiscalRecusaLixeira(
    TTransaction& tx, const TFiscalTipoGuardado& tipo, int64_t id, int idemp
) {
    const std::optional<std::string> marca = FiscalTravarParaEscrita(tx, tipo, id, idemp);
    if (!marca) return std::nullopt;
    const std::optional<ordered_json> row = tx.QueryOne(tipo.Lixeira, Chave(id, idemp));
    if (!row) return std::nullopt;
    if (TCommandBase::ReadBool(*row, "na_lixeira")) return TFiscalRecusaLixeira{flNaLixeira, {}};
    if (!marca->empty()) return TFiscalRecusaLixeira{flMarcada, *marca};
    // Trimmed, so a protocol column holding only spaces does not keep a draft out of the bin.
    if (!TrimCopy(TCommandBase::ReadText(*row, "protocolo")).empty()) return TFiscalRecusaLixeira{flComProtocolo, {}};
    return TFiscalRecusaLixeira{};
}

namespace {
// The bin's rule of a list on one kind's table: its lapsed marks turned into waits, as Vencer does one at a time,
// then each row locked and read as Travar and Lixeira read it. The texts live here; the statements name them.
struct TSqlLixeiraLote {
    // The TSql made by Vencer() and Ler() is built from the strings of this object, so the object
    // has to outlive the call that uses it; the constants below do.
    std::string_view NomeVencer, NomeLer;
    std::string TextoVencer, TextoLer;
    TSql Vencer() const { return {NomeVencer, TextoVencer}; }
    TSql Ler() const { return {NomeLer, TextoLer}; }
};
TSqlLixeiraLote SqlLixeiraLote(
    std::string_view nomeVencer,
    std::string_view nomeLer,
    std::string_view tabela,
    std::string_view naLixeira,
    std::string_view protocolo
) {
    // The second format takes its arguments in the order of the SELECT (naLixeira, protocolo,
    // tabela), not in that of the parameters. ORDER BY id with FOR UPDATE locks the rows in
    // ascending id, so two lists that share documents wait for each other in the same order at
    // this step instead of deadlocking.
    return {
        nomeVencer,
        nomeLer,
        fmt::format(
            R"sql(
UPDATE {} SET em_processamento = 'infinity'
 WHERE id = ANY(CAST(:ids AS bigint[])) AND idemp = :idemp
   AND em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes' AND COALESCE(aguarda_confirmacao, '') <> ''
)sql",
            tabela
        ),
        fmt::format(
            R"sql(
SELECT id, COALESCE(em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes', FALSE) AS marcado,
       COALESCE(em_processamento = 'infinity', FALSE) AS aguardando, {} AS na_lixeira, {} AS protocolo
  FROM {} WHERE id = ANY(CAST(:ids AS bigint[])) AND idemp = :idemp
 ORDER BY id
   FOR UPDATE
)sql",
            naLixeira,
            protocolo,
            tabela
        ),
    };
}
// The two conditions repeat those of the lixeira statement in kGuardaNFe, as the next two
// constants do for their kinds. Change both places together, or binning one document and binning a
// list would follow different rules.
const TSqlLixeiraLote kSqlLixeiraLoteNFe = SqlLixeiraLote(
    "fiscal.guarda.nfe.vencer_lote",
    "fiscal.guarda.nfe.lixeira_lote",
    "nfe.nfe",
    "COALESCE(status, 'A') = 'L'",
    "COALESCE(nprot, '')"
);
const TSqlLixeiraLote kSqlLixeiraLoteCTe = SqlLixeiraLote(
    "fiscal.guarda.cte.vencer_lote",
    "fiscal.guarda.cte.lixeira_lote",
    "cte.cte",
    "COALESCE(status, '') IN ('L', 'Lixeira')",
    "COALESCE(protocolo_autorizacao, '') || COALESCE(protocolo_cancelamento, '')"
);
const TSqlLixeiraLote kSqlLixeiraLoteMDFe = SqlLixeiraLote(
    "fiscal.guarda.mdfe.vencer_lote",
    "fiscal.guarda.mdfe.lixeira_lote",
    "mdfe.mdfe",
    "COALESCE(status, '') = 'X'",
    "COALESCE(protocolo, '') || COALESCE(nprot, '')"
);
}  // namespace

// Gives one entry per document found, ordered by id and not by the order of `ids`. An id that does
// not exist or belongs to another company has no entry, and a repeated id gives one, so callers
// must match by id and not by position. The rows stay locked until the transaction ends.
std::vector<std::pair<int64_t, TFiscalRecusaLixeira>> FiscalRecusasLixeira(
    TTransaction& tx, const TFiscalTipoGuardado& tipo, std::span<const int64_t> ids, int idemp
) {
    // The kind is recognised by address, so `tipo` has to be the kGuarda constant itself; a copy
    // with the same contents ends in the throw below.
    const TSqlLixeiraLote* sql = &tipo == &kGuardaNFe    ? &kSqlLixeiraLoteNFe
                                 : &tipo == &kGuardaCTe  ? &kSqlLixeiraLoteCTe
                                 : &tipo == &kGuardaMDFe ? &kSqlLixeiraLoteMDFe
                                                         : nullptr;
    if (sql == nullptr) throw std::logic_error(fmt::format("{} não tem lixeira", tipo.Nome));
    std::vector<std::pair<int64_t, TFiscalRecusaLixeira>> out;
    // Checked after the kind, so a kind without a bin throws even for an empty list, while an
    // empty list of a valid kind costs no statement.
    if (ids.empty()) return out;
    const TSqlParams p{{"ids", TCommandBase::IntArrayParam(ids)}, {"idemp", idemp}};
    tx.Command(sql->Vencer(), p);
    for (const ordered_json& row : tx.Query(sql->Ler(), p)) {
        // Same precedence as FiscalRecusaLixeira: bin, mark, protocol. When none applies, r keeps
        // its default value and the entry is still added, which tells a free document from one
        // that was not found.
        TFiscalRecusaLixeira r;
        if (TCommandBase::ReadBool(row, "na_lixeira"))
            r.Motivo = flNaLixeira;
        else if (TCommandBase::ReadBool(row, "marcado"))
            r = {flMarcada,
                 FiscalMensagemMarca(tipo, TCommandBase::ReadBool(row, "aguardando") ? fmAguardando : fmEmCurso)};
        else if (!TrimCopy(TCommandBase::ReadText(row, "protocolo")).empty())
            r.Motivo = flComProtocolo;
        out.emplace_back(TCommandBase::ReadInt64(row, "id"), std::move(r));
    }
    return out;
}

namespace {
// Picks the one document that matters most for the sale. False sorts before true, so after an
// authorised one comes a marked one (so_assinado false) and then a merely signed one, with the
// lowest id breaking ties. A lapsed mark that names its operation counts as marked here without
// Vencer having run. With em_processamento null the inner OR gives null, and COALESCE makes
// so_assinado true.
constexpr TSql kSqlDocumentoDaVenda{"fiscal.venda.documento", R"sql(
SELECT COALESCE(mod, '55') AS mod, COALESCE(situacao, '') = 'Autorizada' AS autorizado,
       COALESCE(NOT (em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
            OR (em_processamento IS NOT NULL AND COALESCE(aguarda_confirmacao, '') <> '')), TRUE) AS so_assinado
  FROM nfe.nfe
 WHERE idemp = :idemp AND idvnd = :codvnd AND COALESCE(status, 'A') <> 'L'
   AND (COALESCE(situacao, '') = 'Autorizada' OR em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
        OR (em_processamento IS NOT NULL AND COALESCE(aguarda_confirmacao, '') <> '')
        OR (COALESCE(situacao, '') NOT IN ('Cancelada', 'Denegada')
            AND (situacao = 'Assinada' OR xml_assinado IS NOT NULL)))
 ORDER BY COALESCE(situacao, '') = 'Autorizada' DESC, so_assinado, id
 LIMIT 1
)sql"};
}  // namespace

// Autorizado is tested first because so_assinado is also true for an authorised document with no
// mark. A missing model was read as '55', so anything but '65' is called NF-e. No row gives the
// default value, which FiscalRecusaMudarVenda lets pass.
TFiscalRecusaVenda FiscalDocumentoDaVenda(TTransaction& tx, int codvnd, int idemp) {
    const std::optional<ordered_json> row = tx.QueryOne(kSqlDocumentoDaVenda, {{"codvnd", codvnd}, {"idemp", idemp}});
    if (!row) return {};
    return {
        TCommandBase::ReadBool(*row, "autorizado")    ? fdvAutorizado
        : TCommandBase::ReadBool(*row, "so_assinado") ? fdvAssinado
                                                      : fdvMarcado,
        TrimCopy(TCommandBase::ReadText(*row, "mod")) == "65" ? "NFC-e" : "NF-e",
    };
}

// An empty string lets the change go on. `quem` opens the sentence and `acao` closes it after
// "antes de", so `acao` is expected as an infinitive. An authorised or marked document refuses the
// change whatever `mudaDocumento` says.
std::string FiscalRecusaMudarVenda(
    TTransaction& tx, int codvnd, int idemp, std::string_view quem, std::string_view acao, bool mudaDocumento
) {
    const TFiscalRecusaVenda doc = FiscalDocumentoDaVenda(tx, codvnd, idemp);
    switch (doc.Motivo) {
        case fdvAssinado:
            // A signed document not yet sent blocks only a change that would alter what was
            // signed; any other change leaves the signature valid and goes on to the empty answer.
            if (!mudaDocumento) break;
            return fmt::format(
                "{} possui {} assinada, ainda não transmitida — remova a assinatura da nota antes de {}",
                quem,
                doc.Documento,
                acao
            );
        case fdvAutorizado:
            return fmt::format(
                "{} possui {} autorizada pela SEFAZ — cancele a nota antes de {}", quem, doc.Documento, acao
            );
        case fdvMarcado:
            return fmt::format(
                "{} possui {} em processamento ou aguardando confirmação da SEFAZ — consulte a nota antes de {}",
                quem,
                doc.Documento,
                acao
            );
        case fdvNenhum:
            break;
    }
    return {};
}

// True only for a mark in progress. A wait gives false, because the query that writes is what
// settles a wait, and so does a missing document. Vencer comes first, so a named mark left by a
// stopped process counts as a wait here. The row stays locked for the write that follows.
bool FiscalEmCursoAoGravar(TTransaction& tx, const TFiscalTipoGuardado& tipo, int64_t id, int idemp) {
    tx.Command(tipo.Vencer, Chave(id, idemp));
    const std::optional<ordered_json> row = tx.QueryOne(tipo.Travar, Chave(id, idemp));
    return row && TCommandBase::ReadBool(*row, "marcado") && !TCommandBase::ReadBool(*row, "aguardando");
}

// Called before a query goes out, to note which wait it is about; the pair returned goes to
// FiscalEsperaVigente when the reply arrives. The version is read after Vencer, whose own update
// would move xmin. Both fields are empty when the document is not waiting.
TFiscalEspera FiscalEsperaAtual(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id) {
    FiscalGarantirGuarda(cmd, tipo);
    cmd.ExecuteCommand(tipo.Vencer, Chave(id, cmd.CurrentCompanyID()));
    const std::optional<ordered_json> row = cmd.QueryOne(tipo.Marca, Chave(id, cmd.CurrentCompanyID()));
    if (!row || !TCommandBase::ReadBool(*row, "aguardando")) return {};
    return {TCommandBase::ReadText(*row, "operacao"), TCommandBase::ReadText(*row, "versao")};
}

// Holds only if the same operation is still waiting and the row has not been rewritten since
// FiscalEsperaAtual read it. Call it before the transaction updates the row: its own update would
// move xmin as well and the comparison would fail. An empty Operacao, meaning there was no wait at
// the start, is refused.
bool FiscalEsperaVigente(
    TTransaction& tx, const TFiscalTipoGuardado& tipo, int64_t id, int idemp, const TFiscalEspera& espera
) {
    const std::optional<ordered_json> row = tx.QueryOne(tipo.Travar, Chave(id, idemp));
    return row && !espera.Operacao.empty() && TCommandBase::ReadBool(*row, "aguardando") &&
           TCommandBase::ReadText(*row, "operacao") == espera.Operacao &&
           TCommandBase::ReadText(*row, "versao") == espera.Versao;
}

// Like FiscalEsperaAtual, but for a query of a document that may have no wait, so the version is
// returned in any case and Operacao only for a wait. FOR UPDATE waits for a write already under
// way, so the version belongs to its outcome; the lock itself does not move xmin. A missing
// document gives an empty Versao, which FiscalVersaoVigente refuses.
TFiscalEspera FiscalVersaoAtual(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id) {
    FiscalGarantirGuarda(cmd, tipo);
    std::optional<ordered_json> row;
    cmd.InTransaction([&](TTransaction& tx) {
        tx.Command(tipo.Vencer, Chave(id, cmd.CurrentCompanyID()));
        row = tx.QueryOne(tipo.Travar, Chave(id, cmd.CurrentCompanyID()));
    });
    if (!row) return {};
    const bool aguardando = TCommandBase::ReadBool(*row, "aguardando");
    return {
        aguardando ? TCommandBase::ReadText(*row, "operacao") : std::string(), TCommandBase::ReadText(*row, "versao")};
}

// Compares the version alone, since any write of the row in between moves it, a mark being taken
// or released included. The row is locked from here on, so the answer holds until the transaction
// ends.
bool FiscalVersaoVigente(
    TTransaction& tx, const TFiscalTipoGuardado& tipo, int64_t id, int idemp, const TFiscalEspera& visto
) {
    const std::optional<ordered_json> row = tx.QueryOne(tipo.Travar, Chave(id, idemp));
    return row && !visto.Versao.empty() && TCommandBase::ReadText(*row, "versao") == visto.Versao;
}

// For a reply that FiscalEsperaVigente or FiscalVersaoVigente turned down. It writes nothing: the
// row already carries a newer decision, and the log line is what remains of the late reply.
TServerResponse FiscalConsultaVencida(const TFiscalTipoGuardado& tipo, int64_t id, std::string_view detalhe) {
    Logger().Warning(fmt::format(
        "[Fiscal] {} id={} | resposta da consulta chegou depois de outra decisão sobre a espera, nada gravado: {}",
        tipo.Nome,
        id,
        detalhe
    ));
    return TCommandBase::Fail(fmt::format(
        "{}: a resposta da consulta chegou depois de outra decisão sobre o documento ({}): nada foi gravado; consulte "
        "novamente",
        tipo.Nome,
        detalhe
    ));
}

TServerResponse FiscalConsultaEmCurso(const TFiscalTipoGuardado& tipo) {
    return TCommandBase::Fail(FiscalMensagemMarca(tipo, fmEmCurso) + ": a consulta não gravou nada");
}

// Clears a wait and nothing else: a mark in progress belongs to another request and is left to it.
// Run in the transaction that stores the verdict, it ends the wait together with the result or not
// at all.
void FiscalConfirmar(TTransaction& tx, const TFiscalTipoGuardado& tipo, int64_t id, int idemp) {
    tx.Command(tipo.Confirmar, Chave(id, idemp));
}

// Marks nothing yet; the mark is written by Tomar.
TFiscalReserva::TFiscalReserva(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id)
    : FCmd(cmd), FTipo(tipo), FId(id) {}

// Covers the exits where the operation neither finished nor turned into a wait, such as a
// validation that fails or an exception before the request goes out. After Concluir or Aguardar,
// FTomada is false and nothing happens.
TFiscalReserva::~TFiscalReserva() {
    Liberar();
}

// `tomar` is the caller's statement that sets the mark under its own conditions and returns a row
// when it did. No row means the take failed, and the mark is then read to tell whether another
// request, a pending confirmation or the caller's own conditions stopped it.
TFiscalTomada TFiscalReserva::Tomar(const TSql& tomar, const TSqlParams& params, std::string_view operacao) {
    FiscalGarantirGuarda(FCmd, FTipo);
    // The take waits for the document and for the sale or order it is of, held only by a write of them (an edit, a
    // cancellation): its answer is that write's outcome (a send of a sale cancelled meanwhile is refused as such).
    const TUnboundedLockWaits espera;
    // Has to come before the take: a lapsed mark with a named operation may stand for a request
    // that reached the peer, and it must become a wait instead of looking free.
    FCmd.ExecuteCommand(FTipo.Vencer, Chave(FId, FCmd.CurrentCompanyID()));
    if (FCmd.QueryOne(tomar, params)) {
        // Set before Anotar runs, so if naming the operation throws, the destructor still releases
        // the mark.
        FTomada = true;
        if (!operacao.empty()) {
            // Named before anything goes out: if this process stops, the lapsed mark is this operation's wait.
            TSqlParams p = Chave(FId, FCmd.CurrentCompanyID());
            p.push_back({"operacao", operacao});
            FCmd.ExecuteCommand(FTipo.Anotar, p);
        }
        return ftTomada;
    }
    // No live mark at this point means the document does not meet the caller's conditions or does
    // not exist: ftRecusada leaves that explanation to the caller.
    switch (FiscalMarca(FCmd, FTipo, FId)) {
        case fmEmCurso:
            return ftEmCurso;
        case fmAguardando:
            return ftAguardando;
        case fmNenhuma:
            break;
    }
    return ftRecusada;
}

std::string TFiscalReserva::MensagemEmCurso() const {
    return FiscalMensagemMarca(FTipo, fmEmCurso);
}

std::string TFiscalReserva::MensagemAguardando() const {
    return FiscalMensagemMarca(FTipo, fmAguardando);
}

// Any value but ftAguardando gives the in-progress text, so it is meant for ftEmCurso and
// ftAguardando.
std::string TFiscalReserva::MensagemMarca(TFiscalTomada t) const {
    return t == ftAguardando ? MensagemAguardando() : MensagemEmCurso();
}

// Releases the mark inside the transaction that stores the result, so no other request can see a
// free document without its result. FTomada is cleared before the commit; Registrar sets it back
// when its transaction fails, because the mark is then still on the row.
void TFiscalReserva::Concluir(TTransaction& tx) {
    if (!FTomada) return;
    tx.Command(FTipo.Liberar, Chave(FId, FCmd.CurrentCompanyID()));
    FTomada = false;
}

void TFiscalReserva::Liberar() noexcept {
    if (!FTomada) return;
    // Cleared before the statement, so a second call, such as the destructor after an explicit
    // release, does nothing.
    FTomada = false;
    try {
        // A mark given up on a busy row would lapse into a wait for a query of a request that never went out.
        const TUnboundedLockWaits espera;
        FCmd.ExecuteCommand(FTipo.Liberar, Chave(FId, FCmd.CurrentCompanyID()));
    } catch (const std::exception& e) {
        // The mark lapses on its own after fifteen minutes.
        Logger().Warning(
            fmt::format("[Fiscal] {} id={} | marca de processamento não liberada: {}", FTipo.Nome, FId, e.what())
        );
    } catch (...) {
        Logger().Warning(fmt::format("[Fiscal] {} id={} | marca de processamento não liberada", FTipo.Nome, FId));
    }
}

// Turns the mark into a wait once the request may have reached the peer. It is noexcept because it
// also runs while a failure is being handled: what goes wrong here is logged and the caller still
// gets its answer.
void TFiscalReserva::Aguardar(
    std::string_view operacao,
    std::string_view motivo,
    const ordered_json* resposta,
    const std::function<void(TTransaction&)>& parcial
) noexcept {
    try {
        // Logged before anything is stored, so the peer's reply survives even if the database
        // refuses the wait. The replace handler swaps invalid UTF-8 for a substitute character;
        // the default one would throw and lose the line.
        Logger().Error(fmt::format(
            "[Fiscal] {} id={} | {} aguardando confirmação: {}{}{}",
            FTipo.Nome,
            FId,
            operacao,
            motivo,
            resposta ? " | resposta=" : "",
            resposta ? resposta->dump(-1, ' ', false, ordered_json::error_handler_t::replace) : std::string()
        ));
        if (!FTomada) return;
        // Cleared before the wait is stored. If storing fails, the destructor must not release the
        // mark: the document would look free while its request may already have been accepted.
        FTomada = false;
        // The request may be at the peer: the wait is stored however long the row is held.
        const TUnboundedLockWaits espera;
        TSqlParams p = Chave(FId, FCmd.CurrentCompanyID());
        p.push_back({"operacao", operacao});
        if (parcial) {
            // What of the reply can be stored goes with the wait; if it cannot, the wait alone.
            try {
                // The partial data and the wait commit together. If `parcial` throws, both roll
                // back and the statement after this block stores the wait alone.
                FCmd.InTransaction([&](TTransaction& tx) {
                    parcial(tx);
                    tx.Command(FTipo.Aguardar, p);
                });
                return;
            } catch (const std::exception& e) {
                Logger().Error(fmt::format("[Fiscal] {} id={} | resposta não gravada: {}", FTipo.Nome, FId, e.what()));
            }
        }
        // On a document already cancelled this statement clears the mark instead of starting a
        // wait, by the `cancelado` condition given to SqlGuarda.
        FCmd.ExecuteCommand(FTipo.Aguardar, p);
    } catch (const std::exception& e) {
        // The mark in progress stays until it lapses; the line above keeps what the peer said.
        Logger().Error(
            fmt::format("[Fiscal] {} id={} | espera de confirmação não gravada: {}", FTipo.Nome, FId, e.what())
        );
    } catch (...) {
        Logger().Error(fmt::format("[Fiscal] {} id={} | espera de confirmação não gravada", FTipo.Nome, FId));
    }
}

TServerResponse TFiscalReserva::Esperar(
    std::string_view operacao,
    std::string_view motivo,
    const ordered_json* resposta,
    const std::function<void(TTransaction&)>& parcial
) {
    // Aguardar does not throw, so the caller gets the same answer whether or not the wait could be
    // stored.
    Aguardar(operacao, motivo, resposta, parcial);
    return FiscalRespostaAguardando(FTipo, motivo);
}

// The answer for when Registrar returned false. Registrar has already stored or logged the wait,
// so this only builds the reply.
TServerResponse TFiscalReserva::NaoGravado() const {
    return FiscalRespostaAguardando(FTipo, "resultado não gravado");
}

// Stores the result and ends the mark in one transaction. False means that nothing of the result
// was stored and the document was turned into a wait; the caller must not report success, although
// the peer may have accepted the request.
bool TFiscalReserva::Registrar(
    std::string_view operacao, const ordered_json& resposta, const std::function<void(TTransaction&)>& gravar
) {
    try {
        // What the peer already produced is stored however long the row is held.
        const TUnboundedLockWaits espera;
        FCmd.InTransaction([&](TTransaction& tx) {
            gravar(tx);
            Concluir(tx);
        });
        return true;
    } catch (const std::exception& e) {
        FTomada = true;  // the transaction rolled back: the mark in progress is still there
        // `parcial` is left empty because the write has just failed; the whole reply goes to the
        // log instead.
        Aguardar(operacao, fmt::format("resultado não gravado: {}", e.what()), &resposta, {});
        return false;
    }
}

namespace {
// Every string of a JSON value, walked without recursion.
bool TemNul(const ordered_json& valor) {
    // Keys are searched as well as values. The explicit stack keeps a deeply nested reply from
    // exhausting the call stack, and the pointers stay valid because `valor` is not changed during
    // the walk. The zero byte matters because a PostgreSQL text value cannot hold one.
    std::vector<const ordered_json*> pendentes{&valor};
    while (!pendentes.empty()) {
        const ordered_json* v = pendentes.back();
        pendentes.pop_back();
        if (v->is_string()) {
            if (v->get_ref<const std::string&>().find('\0') != std::string::npos) return true;
        } else if (v->is_structured()) {
            for (const auto& [k, filho] : v->items()) {
                if (k.find('\0') != std::string::npos) return true;
                pendentes.push_back(&filho);
            }
        }
    }
    return false;
}
}  // namespace

// An absent or null member gives an empty string and no fault, so an optional text costs nothing.
// Another type or a zero byte records a fault and also gives an empty string: the caller has to
// look at the contract before it relies on the value.
std::string TFiscalContrato::Texto(std::string_view key) {
    const auto it = FDados.is_object() ? FDados.find(key) : FDados.end();
    if (!FDados.is_object() || it == FDados.end() || it->is_null()) return {};
    if (!it->is_string()) {
        Quebrar(fmt::format("\"{}\" não é texto", key));
        return {};
    }
    const std::string& texto = it->get_ref<const std::string&>();
    if (texto.find('\0') != std::string::npos) {
        Quebrar(fmt::format("\"{}\" contém NUL", key));
        return {};
    }
    return texto;
}

std::string TFiscalContrato::TextoExigido(std::string_view key) {
    // Comparing the number of faults before and after keeps a member of the wrong type from also
    // being reported as absent. A text made only of spaces counts as absent, though the text
    // returned is not trimmed.
    const size_t antes = FFalhas.size();
    std::string texto = Texto(key);
    if (FFalhas.size() == antes && TrimCopy(texto).empty()) Quebrar(fmt::format("\"{}\" ausente", key));
    return texto;
}

// `numero` and `texto` say which JSON forms the reply may use for this code. Accepted values run
// from 0 to 99999. Absent or null gives nullopt with no fault; anything else that does not fit
// gives nullopt with one.
std::optional<int> TFiscalContrato::Codigo(std::string_view key, bool numero, bool texto) {
    const auto it = FDados.is_object() ? FDados.find(key) : FDados.end();
    if (!FDados.is_object() || it == FDados.end() || it->is_null()) return std::nullopt;
    if (numero && it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        if (v >= 0 && v <= 99999) return static_cast<int>(v);
    }
    if (texto && it->is_string()) {
        const std::string t = TrimCopy(it->get_ref<const std::string&>());
        int v = 0;
        const auto [fim, erro] = std::from_chars(t.data(), t.data() + t.size(), v);
        // from_chars stops at the first character it cannot use, so the end pointer must reach the
        // end of the text: "100" gives 100, "10x" is refused, and "-1" is parsed but fails the v
        // >= 0 test.
        if (!t.empty() && t.size() <= 5 && erro == std::errc() && fim == t.data() + t.size() && v >= 0) return v;
    }
    Quebrar(fmt::format("\"{}\" não é um código válido", key));
    return std::nullopt;
}

// A missing or invalid code returns 0 with a fault recorded. Since 0 is also a value Codigo
// accepts, the contract tells the two apart, not the number.
int TFiscalContrato::CodigoExigido(std::string_view key, bool numero, bool texto) {
    const size_t antes = FFalhas.size();
    const std::optional<int> v = Codigo(key, numero, texto);
    if (!v && FFalhas.size() == antes) Quebrar(fmt::format("\"{}\" ausente", key));
    return v.value_or(0);
}

// Returns a copy, and an empty object when the member is absent, null or of another type, so
// callers can read members from the result without checking; only the wrong type is a fault.
ordered_json TFiscalContrato::Objeto(std::string_view key) {
    const auto it = FDados.is_object() ? FDados.find(key) : FDados.end();
    if (!FDados.is_object() || it == FDados.end() || it->is_null()) return ordered_json::object();
    if (!it->is_object()) {
        Quebrar(fmt::format("\"{}\" não é objeto", key));
        return ordered_json::object();
    }
    return *it;
}

// Checks the whole reply at once, for callers that store it or parts of it without reading each
// text through Texto.
void TFiscalContrato::SemNul() {
    if (TemNul(FDados)) Quebrar("resposta contém NUL");
}

std::string TFiscalContrato::Falha() const {
    std::string out;
    for (const std::string& f : FFalhas) out += (out.empty() ? "" : "; ") + f;
    return out;
}

// The whole reply goes to the log, while the user sees only which parts broke the contract.
// Nothing is written, so a waiting document keeps waiting.
TServerResponse FiscalConsultaForaDoContrato(
    const TFiscalTipoGuardado& tipo, int64_t id, const TFiscalContrato& contrato, const ordered_json& dados
) {
    Logger().Error(fmt::format(
        "[Fiscal] {} id={} | consulta fora do contrato ({}): {}",
        tipo.Nome,
        id,
        contrato.Falha(),
        dados.dump(-1, ' ', false, ordered_json::error_handler_t::replace)
    ));
    return TCommandBase::Fail("Resposta da consulta fora do contrato (" + contrato.Falha() + "): nada foi gravado");
}

// These codes speak of the lot and not of the document, so taking one as a result would end the
// wait with nothing decided.
void FiscalExigirVeredito(TFiscalContrato& contrato, int cStat, std::string_view motivo) {
    if (cStat == 103 || cStat == 104 || cStat == 105)
        contrato.Quebrar(fmt::format("cStat {} sem veredito: {}", cStat, motivo));
}

void FiscalExigirSemDuplicidade(
    TFiscalContrato& contrato, int cStat, std::string_view motivo, std::string_view caminho
) {
    // The path yields a predicate with that flow's own duplicate codes. A duplicate says something
    // is registered, but under another record than the one asked about, so its data must not be
    // stored as this document's result.
    if (FiscalJaRegistradoDoCaminho(caminho)(cStat))
        contrato.Quebrar(fmt::format("cStat {} (já registrado na SEFAZ sob outro registro): {}", cStat, motivo));
}

namespace {
// The member of an object under any letter case of `nome` (lower case); nullptr when absent.
const ordered_json* FiscalMembroSemCaixa(const ordered_json& objeto, std::string_view nome) {
    if (!objeto.is_object()) return nullptr;
    // When two members differ only in letter case, the first in the reply's order is taken. The
    // pointer refers into `objeto` and is valid while that object is unchanged.
    for (const auto& [k, v] : objeto.items())
        if (ToLowerAscii(k) == nome) return &v;
    return nullptr;
}
}  // namespace

namespace {
bool FiscalNomeDeEvento(std::string_view nome) {
    return nome == "retevento" || nome == "reteventocte" || nome == "reteventomdfe" || nome == "infevento";
}

// The codes of a lot of events (received, in process, processed): they say nothing of the event inside it.
bool FiscalCodigoDeLoteDeEventos(int cStat) {
    return cStat == 103 || cStat == 104 || cStat == 105 || cStat == 128;
}

// An event's result, its scalars as a reply gives them, from a JSON object: an infEvento, or a retEvento given
// without that wrapper. Only one that names a code is a result.
void FiscalResultadoDoObjeto(const ordered_json& ret, bool wrapper, std::vector<ordered_json>& resultados) {
    if (!ret.is_object()) return;
    if (wrapper && FiscalMembroSemCaixa(ret, "infevento")) return;  // the walk meets the infEvento itself
    if (!FiscalMembroSemCaixa(ret, "cstat")) return;
    ordered_json r = ordered_json::object();
    // Objects and arrays are left out, so merging the result into the verdict later does not
    // overwrite nested members of the reply.
    for (const auto& [k, v] : ret.items())
        if (!v.is_structured()) r[k] = v;
    resultados.push_back(std::move(r));
}

// The results an XML text records: every retEvento's infEvento (or a retEvento without it) naming a cStat; the
// request's own infEvento names none. `ilegivel` is set when a text that speaks of an event cannot be read.
void FiscalResultadosDoXml(std::string_view texto, std::vector<ordered_json>& resultados, bool& ilegivel) {
    // A cheap way out for ordinary strings, since this runs on many text members of a reply and
    // parsing them would be wasted work.
    if (texto.find('<') == std::string_view::npos) return;
    const TFiscalXml lido = FiscalLerXml(texto);
    if (!lido.Erro.empty()) {
        // An unreadable text counts only if it mentions an event: it might hold the verdict, so
        // the caller must not decide as though it had been read. Other broken texts are ignored.
        const std::string baixo = ToLowerAscii(std::string(texto));
        if (baixo.find("infevento") != std::string::npos || baixo.find("retevento") != std::string::npos)
            ilegivel = true;
        return;
    }
    for (size_t i = 0; i < lido.Elementos.size(); ++i) {
        const std::string nome = ToLowerAscii(lido.Elementos[i].Nome);
        if (!FiscalNomeDeEvento(nome)) continue;
        ordered_json r = ordered_json::object();
        bool temInf = false;
        // The elements form a flat list in document order, and Fim is the index just past an
        // element's last descendant. i + 1 is therefore the first child, and jumping to Fim goes
        // to the next sibling. With i = 4 and Fim = 9, a child at 5 whose Fim is 6 is a leaf, and
        // the next child is at 6.
        for (size_t j = i + 1; j < lido.Elementos[i].Fim; j = lido.Elementos[j].Fim) {
            const TFiscalXmlElemento& filho = lido.Elementos[j];
            if (ToLowerAscii(filho.Nome) == "infevento") temInf = true;
            // Only leaves carry a value, and the first of a repeated name is kept.
            if (filho.Fim == j + 1 && !r.contains(filho.Nome)) r[filho.Nome] = filho.Texto;
        }
        // The outer loop reaches the inner infEvento by itself, so counting the wrapper too would
        // repeat the result.
        if (nome != "infevento" && temInf) continue;
        if (FiscalMembroSemCaixa(r, "cstat")) resultados.push_back(std::move(r));
    }
}

// Accepts the code as a number or as trimmed text, within 100 to 999. Anything else is nullopt,
// which still counts as a result without a usable code when results are compared.
std::optional<int> FiscalCodigoDoResultado(const ordered_json& r) {
    const ordered_json* c = FiscalMembroSemCaixa(r, "cstat");
    if (!c) return std::nullopt;
    const ordered_json texto = c->is_string() ? ordered_json(TrimCopy(c->get_ref<const std::string&>())) : *c;
    const std::optional<int64_t> v = FiscalInteiroNaFaixa(texto, 100, 999);
    return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
}

std::string FiscalProtocoloDoResultado(const ordered_json& r) {
    const ordered_json* p = FiscalMembroSemCaixa(r, "nprot");
    if (!p) return {};
    // A protocol sent as a number is turned into its digits, so it compares equal to the same
    // protocol read as text from the XML.
    return TrimCopy(p->is_string() ? p->get<std::string>() : p->is_number() ? p->dump() : std::string());
}
}  // namespace

// Brings the event's own result to the top level of a copy of the reply. For a reply with cStat
// 128 whose retEvento holds an infEvento with cStat 135 and an nProt, the returned object has
// cStat 135 and that nProt at the top, so callers read the verdict in one place. When the event's
// result cannot be told, the top-level cStat is removed and the contract finds the code missing.
ordered_json FiscalVereditoDoEvento(const ordered_json& dados) {
    if (!dados.is_object()) return dados;
    std::vector<ordered_json> resultados;
    bool ilegivel = false;
    // At any depth, as JSON or as XML text (a member of its own, or a retEvento given as a string).
    const auto lerFilhos = [&](const ordered_json& pai) {
        if (pai.is_object())
            for (const auto& [k, filho] : pai.items()) {
                const std::string n = ToLowerAscii(k);
                if (FiscalNomeDeEvento(n)) {
                    // The flag marks a wrapper: for a retEvento holding an infEvento the inner
                    // object is the result, and the walk reaches it later.
                    FiscalResultadoDoObjeto(filho, n != "infevento", resultados);
                    if (filho.is_array())
                        for (const ordered_json& e : filho) FiscalResultadoDoObjeto(e, n != "infevento", resultados);
                }
                if (filho.is_string()) FiscalResultadosDoXml(filho.get_ref<const std::string&>(), resultados, ilegivel);
            }
        else if (pai.is_array())
            for (const ordered_json& e : pai)
                if (e.is_string()) FiscalResultadosDoXml(e.get_ref<const std::string&>(), resultados, ilegivel);
    };
    lerFilhos(dados);
    // The callback returns false so that the walk goes on to the end. The walk is bounded, and
    // `fim` says whether it got through the whole reply.
    const TJsonWalkEnd fim = WalkJson(dados, 16, 10000, [&](const std::string*, const ordered_json& v) {
        lerFilhos(v);
        return false;
    });
    ordered_json veredito = dados;
    // Removes a member under any letter case, so a "cstat" and a "cStat" cannot both remain with
    // different values.
    const auto apagar = [&](std::string_view nome) {
        for (auto it = veredito.begin(); it != veredito.end();)
            it = ToLowerAscii(it.key()) == nome ? veredito.erase(it) : std::next(it);
    };
    // Points into `dados` and not into the copy, so the erasures below leave it valid for the
    // number-or-text check at the end.
    const ordered_json* externo = FiscalMembroSemCaixa(dados, "cstat");
    const std::optional<int> codigoExterno = externo ? FiscalCodigoDoResultado(dados) : std::nullopt;
    // A result read twice (the JSON and its XML, one of them without the protocol) is one, the fuller kept; a lot's
    // code inside a result is none of the event's either.
    std::vector<const ordered_json*> distintos;
    for (const ordered_json& r : resultados) {
        const std::optional<int> codigo = FiscalCodigoDoResultado(r);
        if (codigo && FiscalCodigoDeLoteDeEventos(*codigo)) continue;
        const std::string protocolo = FiscalProtocoloDoResultado(r);
        // Two results are the same when their codes match and their protocols are equal or one is
        // missing. The JSON giving 135 without a protocol and its XML giving 135 with one count as
        // one result, and the one with the protocol is kept; 135 with two different protocols
        // stays as two.
        const auto igual = std::find_if(distintos.begin(), distintos.end(), [&](const ordered_json* d) {
            const std::string outro = FiscalProtocoloDoResultado(*d);
            return FiscalCodigoDoResultado(*d) == codigo && (outro == protocolo || outro.empty() || protocolo.empty());
        });
        if (igual == distintos.end())
            distintos.push_back(&r);
        else if (FiscalProtocoloDoResultado(**igual).empty())
            *igual = &r;
    }
    // Several verdicts: which is this event's the reply does not say.
    const ordered_json* escolhido = distintos.size() == 1 ? distintos.front() : nullptr;
    const bool lido = fim == TJsonWalkEnd::Complete;
    // With no result found, a complete walk, readable texts and an outer code that is not a lot's,
    // the reply's own cStat stands: that is the case of a plain rejection with no event inside it.
    if (!escolhido) {
        // Which result is this event's the reply does not say, or a lot's code stands alone: the event waits for its
        // query.
        if (!distintos.empty() || !lido || ilegivel || (codigoExterno && FiscalCodigoDeLoteDeEventos(*codigoExterno)))
            apagar("cstat");
        return veredito;
    }
    // The old member goes first, whatever its case, so the result's value replaces it instead of
    // standing beside it.
    for (const auto& [k, v] : escolhido->items()) {
        apagar(ToLowerAscii(k));
        veredito[k] = v;
    }
    // A code read from XML text takes the form the reply gives its own.
    if (const std::optional<int> c = FiscalCodigoDoResultado(*escolhido); c && externo && externo->is_number())
        for (auto it = veredito.begin(); it != veredito.end(); ++it)
            if (ToLowerAscii(it.key()) == "cstat") it.value() = *c;
    return veredito;
}

// Breaks the contract only for a code that some flow counts as a registration but this one does
// not. Codes that register nothing, such as rejections, pass and are judged by the caller.
void FiscalExigirCodigoDoFluxo(TFiscalContrato& contrato, int cStat, bool (*fluxo)(int), std::string_view motivo) {
    // A path of no flow counts the codes of every flow.
    if (FiscalRegistradoDoCaminho({})(cStat) && !fluxo(cStat))
        contrato.Quebrar(fmt::format("cStat {} é veredito de outro evento: {}", cStat, motivo));
}

// The callback answers true for a member to refuse, and the name found comes back, empty when
// there is none. A reply that does not name tpEvento therefore passes; one that names another type
// breaks the contract. The value is compared as text, so a number and a string with the same
// digits are equal.
void FiscalExigirTipoEvento(TFiscalContrato& contrato, const ordered_json& dados, std::string_view tpEvento) {
    const std::string membro =
        FiscalMembroRecusadoNaResposta(dados, [&](std::string_view nome, const ordered_json& valor) {
            if (nome != "tpevento") return false;
            return (valor.is_string() ? TrimCopy(valor.get_ref<const std::string&>()) : valor.dump()) != tpEvento;
        });
    if (!membro.empty()) contrato.Quebrar(membro + ": a resposta fala de outro evento");
}

void FiscalExigirSequenciaEvento(TFiscalContrato& contrato, const ordered_json& dados, int seq) {
    const std::string membro =
        FiscalMembroRecusadoNaResposta(dados, [&](std::string_view nome, const ordered_json& valor) {
            if (nome != "nseqevento") return false;
            const ordered_json texto =
                valor.is_string() ? ordered_json(TrimCopy(valor.get_ref<const std::string&>())) : valor;
            // A value that cannot be read as 0 to 999 becomes -1, which differs from any valid
            // sequence and so is refused.
            return FiscalInteiroNaFaixa(texto, 0, 999).value_or(-1) != seq;
        });
    if (!membro.empty()) contrato.Quebrar(membro + ": a resposta fala de outro evento");
}

// The opposite of FiscalExigirTipoEvento: the reply breaks the contract when it does name this
// event.
void FiscalExigirSemEvento(TFiscalContrato& contrato, const ordered_json& dados, std::string_view tpEvento) {
    const std::string membro =
        FiscalMembroRecusadoNaResposta(dados, [&](std::string_view nome, const ordered_json& valor) {
            if (nome != "tpevento") return false;
            return (valor.is_string() ? TrimCopy(valor.get_ref<const std::string&>()) : valor.dump()) == tpEvento;
        });
    if (!membro.empty()) contrato.Quebrar(fmt::format("{}: a resposta nomeia o evento {}", membro, tpEvento));
}

// For a reply that denies the document while some member of it shows the acceptance codes of
// `caminho`. The two statements contradict each other, so neither is stored and the document goes
// on waiting.
void FiscalExigirRecusaSemRegistro(TFiscalContrato& contrato, const ordered_json& dados, std::string_view caminho) {
    // A reply already out of its contract waits anyway: its own code (a duplicate, another flow's) is not named twice.
    if (contrato.Cumprido() && FiscalRespostaComAceite(dados, FiscalAceiteDoCaminho(caminho)))
        contrato.Quebrar("a resposta nega o documento (não consta ou recusado), mas nomeia um registro dele");
}

// A blank protocol passes here, as it is optional in some replies; one that is present must have
// the form FiscalRecusaProtocolo accepts.
void FiscalExigirProtocolo(TFiscalContrato& contrato, std::string_view protocolo) {
    const std::string nprot = TrimCopy(protocolo);
    if (nprot.empty()) return;
    if (const std::string recusa = FiscalRecusaProtocolo(nprot); !recusa.empty()) contrato.Quebrar("nProt: " + recusa);
}

void FiscalExigirProtocoloDoRegistro(TFiscalContrato& contrato, std::string_view protocolo, std::string_view evento) {
    // A blank protocol gives one fault and not two, because FiscalExigirProtocolo returns early on
    // it.
    if (TrimCopy(protocolo).empty()) contrato.Quebrar(fmt::format("nProt: {} sem protocolo", evento));
    FiscalExigirProtocolo(contrato, protocolo);
}

// When the refusal code says the document is already cancelled, the message explains that a query
// will store the cancellation, with the contract's faults in brackets. With any other code, or
// none, only the faults are returned.
std::string FiscalMotivoJaCancelado(std::optional<int> cStat, const TFiscalContrato& contrato) {
    if (!cStat || !FiscalJaCancelado(*cStat)) return contrato.Falha();
    return fmt::format(
        "cStat {}: a SEFAZ já registra o cancelamento; a consulta o grava ({})", *cStat, contrato.Falha()
    );
}

TFiscalVeredito FiscalVereditoConsulta(int cStat) {
    // Denials are tested first, through the shared predicate, so the switch handles authorised,
    // cancelled and not found. A code outside these gives fvNenhum: the query brought no decision.
    if (FiscalUsoDenegado(cStat)) return fvDenegado;
    switch (cStat) {
        case 100:
        case 150:
            return fvAutorizado;
        case 101:
        case 151:
        case 155:
            return fvCancelado;
        case 217:
            return fvNaoConsta;
        default:
            return fvNenhum;
    }
}

TServerResponse FiscalConsultaSemVeredito(const TFiscalTipoGuardado& tipo, int64_t id, std::string_view detalhe) {
    Logger().Warning(
        fmt::format("[Fiscal] {} id={} | consulta sem veredito, segue aguardando: {}", tipo.Nome, id, detalhe)
    );
    TServerResponse r = TCommandBase::Fail(fmt::format(
        "{} segue aguardando confirmação: a consulta não trouxe o resultado ({}); consulte novamente mais tarde",
        tipo.Nome,
        detalhe
    ));
    // FiscalDizerSituacaoGravada looks for this member to tell a failure about a waiting document
    // from any other failure, which it leaves untouched.
    r.Data["aguardando_confirmacao"] = true;
    return r;
}

// Run after the reply has been handled, it reads the row again and reports what is really stored.
// A success whose row still has the wait becomes an error, so the user is not told of a result
// that was not saved. A failure without the waiting flag is returned as it came.
void FiscalDizerSituacaoGravada(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id, TServerResponse& r) {
    if (r.Status != rsSuccess && !r.Data.contains("aguardando_confirmacao")) return;
    const std::optional<ordered_json> row = cmd.QueryOne(tipo.Situacao, Chave(id, cmd.CurrentCompanyID()));
    if (!row) return;
    const std::string situacao = TCommandBase::ReadText(*row, "situacao");
    const bool aguardando = TCommandBase::ReadBool(*row, "aguardando", false);
    r.Data["situacao_gravada"] = situacao;
    r.Data["aguardando_confirmacao"] = aguardando;
    // Only a success needs rewriting: a failure that reaches this point already says the document
    // is waiting, and it just gains the stored state.
    if (!aguardando || r.Status != rsSuccess) return;
    Logger().Warning(fmt::format("[Fiscal] {} id={} | consulta respondida, segue aguardando", tipo.Nome, id));
    r.Status = rsError;
    r.Message = fmt::format(
        "{} segue aguardando confirmação: a resposta da consulta não foi gravada como o resultado{} (situação "
        "gravada: {}); consulte a situação novamente mais tarde",
        tipo.Nome,
        TrimCopy(r.Message).empty() ? std::string() : " (" + r.Message + ")",
        situacao.empty() ? "não informada" : situacao
    );
}

TServerResponse FiscalRespostaAguardando(const TFiscalTipoGuardado& tipo, std::string_view detalhe) {
    TServerResponse r = TCommandBase::Fail(fmt::format(
        "{}: resultado não confirmado pelo VexaFiscal ({}); consulte a situação antes de tentar novamente",
        tipo.Nome,
        detalhe
    ));
    r.Data["aguardando_confirmacao"] = true;
    return r;
}

namespace {
// An update only: a document with no row in the index gets none here. A blank chave or protocolo
// and a null numero or serie keep what is stored, so a step that does not know them cannot erase
// them. possui_xml goes from false to true and not back, while status_fiscal is replaced each
// time.
constexpr TSql kSqlSeguirIndice{"fiscal.guarda.indice", R"sql(
UPDATE fiscal.documento
   SET status_fiscal = :status_fiscal,
       chave = COALESCE(NULLIF(TRIM(CAST(:chave AS text)), ''), chave),
       protocolo = COALESCE(NULLIF(TRIM(CAST(:protocolo AS text)), ''), protocolo),
       numero = COALESCE(CAST(:numero AS integer), numero),
       serie = COALESCE(CAST(:serie AS integer), serie),
       possui_xml = possui_xml OR CAST(:possui_xml AS boolean),
       atualizado_em = now()
 WHERE tipo = :tipo AND id_documento = :id AND empresa = :empresa
)sql"};
}  // namespace

void FiscalSeguirIndice(TTransaction& tx, std::string_view tipo, int64_t id, int empresa, const TFiscalIndiceSegue& s) {
    // A kind with no index type has no row to follow, so nothing is sent. Otherwise the change
    // joins the caller's transaction, and index and document commit or roll back together.
    if (tipo.empty()) return;
    tx.Command(
        kSqlSeguirIndice,
        {{"status_fiscal", s.StatusFiscal},
         {"chave", s.Chave},
         {"protocolo", s.Protocolo},
         {"numero", s.Numero ? TSqlValue(*s.Numero) : TSqlValue()},
         {"serie", s.Serie ? TSqlValue(*s.Serie) : TSqlValue()},
         {"possui_xml", s.PossuiXml},
         {"tipo", tipo},
         {"id", static_cast<long long>(id)},
         {"empresa", empresa}}
    );
}

// Warns about a value longer than expected but returns it whole: a cut protocol or key would no
// longer match the peer's. size() counts bytes, so accented letters weigh more than one. The
// result is a reference to `valor`, valid only as long as that string.
const std::string& FiscalValorDoPar(
    std::string_view documento, std::string_view campo, const std::string& valor, size_t esperado
) {
    if (valor.size() > esperado)
        Logger().Warning(fmt::format(
            "[Fiscal] {} | {} com {} caracteres (esperado até {}): guardado inteiro",
            documento,
            campo,
            valor.size(),
            esperado
        ));
    return valor;
}

namespace {
struct TUfCodigo {
    std::string_view Uf, Codigo;
};
// The IBGE codes of the states, which are also the first two digits of an access key and of a
// seven-digit municipality code.
constexpr TUfCodigo kUfs[] = {
    {"RO", "11"}, {"AC", "12"}, {"AM", "13"}, {"RR", "14"}, {"PA", "15"}, {"AP", "16"}, {"TO", "17"},
    {"MA", "21"}, {"PI", "22"}, {"CE", "23"}, {"RN", "24"}, {"PB", "25"}, {"PE", "26"}, {"AL", "27"},
    {"SE", "28"}, {"BA", "29"}, {"MG", "31"}, {"ES", "32"}, {"RJ", "33"}, {"SP", "35"}, {"PR", "41"},
    {"SC", "42"}, {"RS", "43"}, {"MS", "50"}, {"MT", "51"}, {"GO", "52"}, {"DF", "53"},
};
}  // namespace

// Takes either form in any letter case: "sp" and "35" both give "35", and an unknown value gives
// an empty view. The view points into the constant table, so it does not depend on the argument.
std::string_view FiscalCodigoUf(std::string_view uf) {
    const std::string u = ToUpperAscii(TrimCopy(uf));
    for (const TUfCodigo& e : kUfs)
        if (e.Uf == u || e.Codigo == u) return e.Codigo;
    return {};
}

std::string FiscalRecusaUfEmitente(std::string_view uf, std::string_view codMunicipio) {
    const std::string_view codigo = FiscalCodigoUf(uf);
    if (codigo.empty())
        return fmt::format(
            "UF da empresa inválida ({}): corrija o cadastro da empresa antes de emitir", FiscalTrecho(TrimCopy(uf), 10)
        );
    // A document described under one state and keyed under another is refused by the authority for good. Only an
    // IBGE municipality code (7 digits) names a state.
    const std::string municipio = TrimCopy(codMunicipio);
    // For SP (35), municipality 3550308 passes and 3304557 is refused because it starts with 33. A
    // code that is not seven digits is not compared, so a local or missing code does not stop the
    // issue.
    if (municipio.size() == 7 &&
        std::all_of(municipio.begin(), municipio.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        municipio.substr(0, 2) != codigo)
        return fmt::format(
            "UF da empresa ({}) não corresponde ao código do município ({}): corrija o cadastro da empresa antes de "
            "emitir",
            ToUpperAscii(TrimCopy(uf)),
            municipio
        );
    return {};
}

namespace {
constexpr TSql kSqlEmpresaEmitente{"fiscal.empresa_emitente", R"sql(
SELECT COALESCE(uf, '') AS uf, COALESCE(CAST(codmuncp AS text), '') AS codmuncp FROM public.empresa WHERE cod = :idemp
)sql"};

std::string RecusaDaLinhaEmitente(const std::optional<ordered_json>& empresa) {
    // No company row means no refusal: there is no registered state to judge here.
    if (!empresa) return {};
    return FiscalRecusaUfEmitente(TCommandBase::ReadText(*empresa, "uf"), TCommandBase::ReadText(*empresa, "codmuncp"));
}
}  // namespace

// Reads the company inside the caller's transaction, so it also sees changes that transaction has
// not committed yet; the overload below is for use outside one.
std::string FiscalRecusaEmpresaEmitente(TTransaction& tx, int idemp) {
    return RecusaDaLinhaEmitente(tx.QueryOne(kSqlEmpresaEmitente, {{"idemp", idemp}}));
}

std::string FiscalRecusaEmpresaEmitente(TCommandBase& cmd, int idemp) {
    return RecusaDaLinhaEmitente(cmd.QueryOne(kSqlEmpresaEmitente, {{"idemp", idemp}}));
}

// Compares each part of a 44-digit key with the document: state at positions 0-1, year and month
// at 2-5, CNPJ at 6-19, model at 20-21, series at 22-24, number at 25-33, emission type at 34,
// code at 35-42, check digit at 43. Returns the first mismatch as text, or an empty string. The
// length and digit test must stay first, since the later steps index the key and do arithmetic on
// its characters.
std::string FiscalRecusaChave(std::string_view chave, const TFiscalChaveEsperada& e) {
    if (chave.size() != 44 || !std::all_of(chave.begin(), chave.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "Chave de acesso deve ter 44 dígitos";
    const std::string_view cuf = chave.substr(0, 2);
    if (std::none_of(std::begin(kUfs), std::end(kUfs), [&](const TUfCodigo& u) { return u.Codigo == cuf; }))
        return "Chave de acesso com código de UF inválido";
    // Skipped when the expected state is not known, as are the month when AnoMes is not four
    // characters and the emission type and code when they are zero. CNPJ, model, series and number
    // are compared in any case.
    if (const std::string_view esperado = FiscalCodigoUf(e.Uf); !esperado.empty() && cuf != esperado)
        return "Chave de acesso de outra UF";
    const int mes = (chave[4] - '0') * 10 + (chave[5] - '0');
    if (mes < 1 || mes > 12) return "Chave de acesso com ano e mês inválidos";
    if (e.AnoMes.size() == 4 && chave.substr(2, 4) != e.AnoMes)
        return "Chave de acesso de outro mês de emissão do documento";
    if (chave.substr(20, 2) != fmt::format("{:02d}", e.Modelo)) return "Chave de acesso de outro modelo de documento";
    // The emission types each model has (NF-e normal and contingencies, NFC-e normal and off-line, ...).
    const std::string_view tipos = e.Modelo == 55   ? "1234567"
                                   : e.Modelo == 65 ? "19"
                                   : e.Modelo == 57 ? "14578"
                                   : e.Modelo == 58 ? "123"
                                                    : "123456789";
    if (tipos.find(chave[34]) == std::string_view::npos)
        return "Chave de acesso com tipo de emissão que o modelo do documento não admite";
    if (e.TipoEmissao > 0 && chave[34] - '0' != e.TipoEmissao)
        return "Chave de acesso de outro tipo de emissão do documento";
    if (e.Cnpj.size() != 14 || chave.substr(6, 14) != e.Cnpj) return "Chave de acesso de outro emitente";
    if (e.Numero < 1) return "Documento sem número não pode receber chave de acesso";
    // Padding gives the key's form: series 1 and number 123 become "001" and "000000123". A value
    // too large for its field formats wider than the slice and is refused.
    if (chave.substr(22, 3) != fmt::format("{:03d}", e.Serie) || chave.substr(25, 9) != fmt::format("{:09d}", e.Numero))
        return "Chave de acesso não corresponde à série e ao número do documento";
    if (e.Codigo > 0 && chave.substr(35, 8) != fmt::format("{:08d}", e.Codigo))
        return "Chave de acesso com código numérico de outro documento";
    // The check digit: modulo 11 with weights 2..9 from the right.
    int soma = 0, peso = 2;
    // Position 42 has weight 2, 41 has 3, and so on to weight 9 at position 35; position 34 starts
    // again at 2.
    for (int i = 42; i >= 0; --i) {
        soma += (chave[static_cast<size_t>(i)] - '0') * peso;
        peso = peso == 9 ? 2 : peso + 1;
    }
    const int resto = soma % 11;
    // A remainder of 4 gives the digit 7 (11 - 4). Remainders 0 and 1 would give 11 and 10, which
    // are not single digits, so both become 0.
    const int dv = resto < 2 ? 0 : 11 - resto;
    if (chave[43] - '0' != dv) return "Chave de acesso com dígito verificador inválido";
    return {};
}

// Expects the value already trimmed: a space around the digits is enough for a refusal.
std::string FiscalRecusaProtocolo(std::string_view protocolo) {
    if (protocolo.size() != 15 ||
        !std::all_of(protocolo.begin(), protocolo.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "Protocolo deve ter 15 dígitos";
    return {};
}

TFiscalRegistroXml FiscalRegistroDoXml(std::string_view xml, std::string_view documento) {
    return FiscalRegistroDoXml(FiscalLerXml(xml), documento);
}

// Reads the protocol record that the authority adds to a document's XML, such as protNFe for
// "NFe". Recusa is empty when the record can be relied on; on a refusal the other fields may be
// partly filled and should not be used.
TFiscalRegistroXml FiscalRegistroDoXml(const TFiscalXml& lido, std::string_view documento) {
    TFiscalRegistroXml r;
    const std::string registro = fmt::format("prot{}", documento);
    if (!lido.Erro.empty()) {
        r.Recusa = FiscalRecusaXmlLido(lido);
        return r;
    }
    // Counted by element, whatever prefix binds it to its namespace.
    const std::vector<size_t> registros = FiscalXmlElementos(lido, registro);
    // Exactly one record is required: with none the XML proves nothing, and with several there is
    // no telling which one applies.
    if (registros.empty()) {
        r.Recusa = fmt::format("XML sem o protocolo ({}) da SEFAZ", registro);
        return r;
    }
    if (registros.size() > 1) {
        r.Recusa = fmt::format("XML com mais de um protocolo ({})", registro);
        return r;
    }
    // The limits keep the searches inside the record. The same names can occur elsewhere in the
    // XML, and a value from there could belong to something else.
    const size_t de = registros.front(), ate = lido.Elementos[de].Fim;
    r.Chave = TrimCopy(FiscalXmlTexto(lido, fmt::format("ch{}", documento), de, ate));
    r.Protocolo = TrimCopy(FiscalXmlTexto(lido, "nProt", de, ate));
    const std::string cStat = TrimCopy(FiscalXmlTexto(lido, "cStat", de, ate));
    // Checked to be three digits before std::stoi, so the conversion cannot throw. Anything else
    // leaves CStat at 0, which the next test treats as missing.
    if (cStat.size() == 3 && std::all_of(cStat.begin(), cStat.end(), [](char c) { return c >= '0' && c <= '9'; }))
        r.CStat = std::stoi(cStat);
    if (r.Chave.empty() || r.Protocolo.empty() || r.CStat == 0)
        r.Recusa = fmt::format("protocolo ({}) do XML sem chave, número ou código", registro);
    else if (std::string recusa = FiscalRecusaProtocolo(r.Protocolo); !recusa.empty())
        r.Recusa = registro + ": " + recusa;
    else if (FiscalVereditoConsulta(r.CStat) != fvAutorizado && r.CStat != 101)
        r.Recusa = fmt::format("{} com cStat {}: nem autorização nem cancelamento", registro, r.CStat);
    return r;
}

std::string FiscalXmlContradizAutorizacao(
    std::string_view xml, std::string_view chave, std::string_view protocolo, std::string_view documento
) {
    return FiscalXmlContradizAutorizacao(FiscalLerXml(xml), chave, protocolo, documento);
}

// An empty string means the XML does not contradict the given key and protocol, which includes an
// XML that states nothing. To require proof of authorisation, use FiscalRegistroDoXml and look at
// its Recusa.
std::string FiscalXmlContradizAutorizacao(
    const TFiscalXml& lido, std::string_view chave, std::string_view protocolo, std::string_view documento
) {
    const std::string registro = fmt::format("prot{}", documento);
    // An XML that cannot be read, or holds no protocol record, states nothing (and is never stored).
    if (!lido.Erro.empty() || FiscalXmlElementos(lido, registro).empty()) return {};
    const TFiscalRegistroXml r = FiscalRegistroDoXml(lido, documento);
    if (!r.Recusa.empty()) return r.Recusa;
    if (r.Chave != chave) return registro + " de outra chave";
    if (r.Protocolo != TrimCopy(protocolo)) return registro + " com outro protocolo";
    // A record with cStat 101 passes FiscalRegistroDoXml but is a cancellation, so it does not
    // support an authorisation and is refused here.
    if (FiscalVereditoConsulta(r.CStat) != fvAutorizado) return fmt::format("{} com cStat {}", registro, r.CStat);
    return {};
}

int FiscalCodigoChave() {
    // Rejection sampling keeps the draw uniform over the 90,000,000 codes.
    constexpr uint32_t kFaixa = 90000000;
    // The largest multiple of kFaixa that fits in 32 bits: 4294967295 - 64967295 = 4230000000, or
    // 47 full ranges. Draws from there up are thrown away; keeping them would make the lowest
    // codes slightly more likely.
    constexpr uint32_t kLimite = UINT32_MAX - UINT32_MAX % kFaixa;
    for (;;) {
        uint32_t v = 0;
        // A failing generator throws instead of falling back to a weaker source, so no key is
        // built with a predictable code.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
            throw std::runtime_error("Falha ao gerar o código da chave de acesso");
        // Gives 10000000 to 99999999: v = 0 becomes 10000000 and v = 4229999999 becomes 99999999.
        // The code has eight digits without padding and is greater than zero, so FiscalRecusaChave
        // does compare it.
        if (v < kLimite) return static_cast<int>(10000000 + v % kFaixa);
    }
}
