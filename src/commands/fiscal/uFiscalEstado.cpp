#include "commands/fiscal/uFiscalEstado.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/ulogger.hpp"

namespace {
// Each block reads the catalogue first, so a database that already has the mark and the wide columns never sees an
// ALTER TABLE. Schema, table and columns are fixed names chosen here.
std::string GarantiaDaGuarda(std::string_view esquema, std::string_view tabela, std::string_view largas) {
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
        largas
    );
}
const std::string kGarantirNFe = GarantiaDaGuarda("nfe", "nfe", "'idnfe', 'nprot', 'dig_val'");
const std::string kGarantirCTe =
    GarantiaDaGuarda("cte", "cte", "'chave_acesso', 'protocolo_autorizacao', 'protocolo_cancelamento', 'msnstat'");
const std::string kGarantirMDFe =
    GarantiaDaGuarda("mdfe", "mdfe", "'protocolo', 'nprot', 'chavemdfe', 'chmdfe', 'situacao'");
const std::string kGarantirNFSe =
    GarantiaDaGuarda("nfse", "nfse", "'numero_nfse', 'protocolo', 'codigo_verificacao', 'chave_nfse'");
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
    FOR c IN SELECT table_name, column_name FROM information_schema.columns
              WHERE table_schema = 'financeiro' AND character_maximum_length IS NOT NULL
                AND ((table_name = 'cobranca_bancaria'
                      AND column_name IN ('nosso_numero', 'linha_digitavel', 'codigo_barras', 'protocolo_externo',
                                          'situacao_banco'))
                     OR (table_name = 'tb001' AND column_name = 'nosso_numero_boleto')) LOOP
        EXECUTE format('ALTER TABLE financeiro.%I ALTER COLUMN %I TYPE text', c.table_name, c.column_name);
    END LOOP;
END
$guarda$
)sql";
}  // namespace

const TFiscalTipoGuardado kGuardaNFe{
    "NF-e",
    "NFE",
    "fiscal.guarda.nfe",
    kGarantirNFe,
    {"fiscal.guarda.nfe.em_curso", R"sql(
SELECT 1 FROM nfe.nfe
 WHERE id = :id AND idemp = :idemp AND em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
)sql"},
    {"fiscal.guarda.nfe.liberar", R"sql(
UPDATE nfe.nfe SET em_processamento = NULL WHERE id = :id AND idemp = :idemp
)sql"},
};
const TFiscalTipoGuardado kGuardaCTe{
    "CT-e",
    "CTE",
    "fiscal.guarda.cte",
    kGarantirCTe,
    {"fiscal.guarda.cte.em_curso", R"sql(
SELECT 1 FROM cte.cte
 WHERE id = :id AND idemp = :idemp AND em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
)sql"},
    {"fiscal.guarda.cte.liberar", R"sql(
UPDATE cte.cte SET em_processamento = NULL WHERE id = :id AND idemp = :idemp
)sql"},
};
const TFiscalTipoGuardado kGuardaMDFe{
    "MDF-e",
    "MDFE",
    "fiscal.guarda.mdfe",
    kGarantirMDFe,
    {"fiscal.guarda.mdfe.em_curso", R"sql(
SELECT 1 FROM mdfe.mdfe
 WHERE id = :id AND idemp = :idemp AND em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
)sql"},
    {"fiscal.guarda.mdfe.liberar", R"sql(
UPDATE mdfe.mdfe SET em_processamento = NULL WHERE id = :id AND idemp = :idemp
)sql"},
};
const TFiscalTipoGuardado kGuardaNFSe{
    "NFS-e",
    "NFSE",
    "fiscal.guarda.nfse",
    kGarantirNFSe,
    {"fiscal.guarda.nfse.em_curso", R"sql(
SELECT 1 FROM nfse.nfse
 WHERE id = :id AND idemp = :idemp AND em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
)sql"},
    {"fiscal.guarda.nfse.liberar", R"sql(
UPDATE nfse.nfse SET em_processamento = NULL WHERE id = :id AND idemp = :idemp
)sql"},
};
const TFiscalTipoGuardado kGuardaBoleto{
    "Cobrança",
    "",
    "fiscal.guarda.boleto",
    kGarantirBoleto,
    {"fiscal.guarda.boleto.em_curso", R"sql(
SELECT 1 FROM financeiro.cobranca_bancaria
 WHERE id = :id AND idemp = :idemp AND em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
)sql"},
    {"fiscal.guarda.boleto.liberar", R"sql(
UPDATE financeiro.cobranca_bancaria SET em_processamento = NULL WHERE id = :id AND idemp = :idemp
)sql"},
};

void FiscalGarantirGuarda(TCommandBase& cmd, const TFiscalTipoGuardado& tipo) {
    cmd.EnsureOnce(tipo.ChaveGarantia, tipo.Garantir);
}

TFiscalReserva::TFiscalReserva(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id)
    : FCmd(cmd), FTipo(tipo), FId(id) {}

TFiscalReserva::~TFiscalReserva() {
    Liberar();
}

TFiscalTomada TFiscalReserva::Tomar(const TSql& tomar, const TSqlParams& params) {
    FiscalGarantirGuarda(FCmd, FTipo);
    if (FCmd.QueryOne(tomar, params)) {
        FTomada = true;
        return ftTomada;
    }
    const TSqlParams chave{{"id", static_cast<long long>(FId)}, {"idemp", FCmd.CurrentCompanyID()}};
    return FCmd.QueryOne(FTipo.EmCurso, chave) ? ftEmCurso : ftRecusada;
}

std::string TFiscalReserva::MensagemEmCurso() const {
    return fmt::format("{} em processamento por outra requisição: aguarde o retorno", FTipo.Nome);
}

void TFiscalReserva::Concluir(TTransaction& tx) {
    if (!FTomada) return;
    tx.Command(FTipo.Liberar, {{"id", static_cast<long long>(FId)}, {"idemp", FCmd.CurrentCompanyID()}});
    FTomada = false;
}

void TFiscalReserva::Liberar() noexcept {
    if (!FTomada) return;
    FTomada = false;
    try {
        FCmd.ExecuteCommand(FTipo.Liberar, {{"id", static_cast<long long>(FId)}, {"idemp", FCmd.CurrentCompanyID()}});
    } catch (const std::exception& e) {
        // The mark lapses on its own after fifteen minutes.
        Logger().Warning(
            fmt::format("[Fiscal] {} id={} | marca de processamento não liberada: {}", FTipo.Nome, FId, e.what())
        );
    } catch (...) {
        Logger().Warning(fmt::format("[Fiscal] {} id={} | marca de processamento não liberada", FTipo.Nome, FId));
    }
}

namespace {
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

std::string FiscalRecusaChave(std::string_view chave, int modelo, std::string_view cnpj, int serie, int numero) {
    if (chave.size() != 44 || !std::all_of(chave.begin(), chave.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "Chave de acesso deve ter 44 dígitos";
    if (chave.substr(20, 2) != fmt::format("{:02d}", modelo)) return "Chave de acesso de outro modelo de documento";
    if (cnpj.size() != 14 || chave.substr(6, 14) != cnpj) return "Chave de acesso de outro emitente";
    if (chave.substr(22, 3) != fmt::format("{:03d}", serie) || chave.substr(25, 9) != fmt::format("{:09d}", numero))
        return "Chave de acesso não corresponde à série e ao número do documento";
    // The check digit: modulo 11 with weights 2..9 from the right.
    int soma = 0, peso = 2;
    for (int i = 42; i >= 0; --i) {
        soma += (chave[static_cast<size_t>(i)] - '0') * peso;
        peso = peso == 9 ? 2 : peso + 1;
    }
    const int resto = soma % 11;
    const int dv = resto < 2 ? 0 : 11 - resto;
    if (chave[43] - '0' != dv) return "Chave de acesso com dígito verificador inválido";
    return {};
}
