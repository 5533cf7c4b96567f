#include "commands/finance/uCommandConciliacao.hpp"

#include <fmt/format.h>

#include <cmath>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/finance/uFinanceiroComum.hpp"
#include "commands/finance/uPermissaoFinanceira.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListLines.hpp"
#include "commands/uTipoJson.hpp"
#include "core/uTextoVisivel.hpp"
#include "core/uValoresLinha.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kInformeConta = "Informe a conta caixa/banco";
// The bank's id of a transaction: statement files carry up to 255 characters. A longer one is refused with the file
// before anything is written (the account's index of ids takes no row much above 2 kB).
constexpr TTextWidth kLarguraFitid{255};
// The memo becomes the row's history (financeiro.tb004.histcmp): a longer one is refused under the request's key.
constexpr TTextWidth kLarguraMemo{200};

// A statement transaction's date and amount, each by its JSON type (a date sent as a number is empty, an amount
// sent as text is 0). A date text that is not a date (or date and time) of 0001-9999, an amount wider than the
// ledger's column, or one that rounds to zero there, raises before anything runs. The date is kept as sent (the
// rows match its text); bank amounts are signed and 0 is no amount.
struct TTransacao {
    std::string Data;  // empty when absent or not a text
    std::string Dia;   // the date as the ledger stores it ("yyyy-mm-dd"), whatever time followed it
    double Valor = 0;
};
TTransacao LerTransacao(const ordered_json& transacao) {
    using B = TCommandBase;
    TTransacao t;
    if (!TrimCopy(B::ReadText(transacao, "dtposted")).empty()) {
        t.Data = B::ReadDateTime(transacao, "dtposted").value_or(std::string());
        t.Dia = B::ReadMoneyDate(transacao, "dtposted").value_or(std::string());
    }
    const double valor = B::ReadDecimal(transacao, "trnamt", 0, kValorLancamento);
    if (valor != 0) t.Valor = B::CheckAmount("trnamt", valor, kValorLancamento, TAmountRule::arNonZero);
    return t;
}
// An import takes every field of a transaction as sent or refuses the file: an amount sent as text ("150.00",
// "150,00", "NaN"), a date sent as a number or a transaction that is no object would otherwise be skipped as
// absent, and the file answered as imported.
void ConferirTipos(const ordered_json& transacoes) {
    for (const ordered_json& t : transacoes) {
        if (!t.is_object()) TCommandBase::Refuse("Valor inválido em \"transacoes\"");
        RequireJsonKind(t, "dtposted", TJsonKind::jkDate);
        RequireJsonKind(t, "trnamt", TJsonKind::jkNumber);
        RequireJsonKind(t, "memo", TJsonKind::jkText);
        RequireJsonKind(t, "fitid", TJsonKind::jkText);
    }
}
std::vector<TTransacao> LerTransacoes(const ordered_json& transacoes) {
    std::vector<TTransacao> lidas;
    lidas.reserve(transacoes.size());
    for (const ordered_json& t : transacoes) lidas.push_back(LerTransacao(t));
    return lidas;
}
std::string_view TipoDe(double trnamt) {
    return trnamt >= 0 ? "C" : "D";
}

// Candidate rows: the account's rows of the company that are neither deleted nor taken back, dated within the
// statement's period.
constexpr TSql kSqlCandidatos{"conciliacao.comparar", R"sql(
SELECT t.id, t.dtalnc, t.vlr, t.tiplnc, t.status, COALESCE(t.histcmp, '') AS histcmp,
       COALESCE(h.nome, 'Sem histórico') AS nomehistp, COALESCE(c.nome, '') AS nomecnt
  FROM financeiro.tb004 t
  LEFT JOIN contabilidade.histpad h ON h.cod = t.idhistp
  LEFT JOIN financeiro.tb002 c ON c.id = t.idcnt AND c.idemp = t.idemp
 WHERE t.idemp = :idemp AND t.idcnt = :idcnt AND t.status NOT IN ('L', 'C')
   AND t.dtalnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)
 ORDER BY t.dtalnc, t.vlr, t.id
)sql"};

// A row fits a transaction with the same date text (the row's date part, the transaction's whole text), kind and
// absolute amount in cents: the key both are filed by.
std::string ChaveDe(std::string_view data, std::string_view tipo, double valor) {
    return fmt::format("{}|{}|{}", data, tipo, UnidadesNaEscala(std::fabs(valor), 2));
}

struct TPareamento {
    ordered_json Matches = ordered_json::array();
    ordered_json SomenteBanco = ordered_json::array();
    ordered_json SomenteSistema = ordered_json::array();
};

// Each transaction, in input order, takes the first fitting row not taken yet; no second pass. The rows are filed
// by key once, so the pairing grows with n log n, not with the product of both sizes.
TPareamento Parear(const ordered_json& transacoes, const std::vector<TTransacao>& lidas, const ordered_json& linhas) {
    TPareamento p;
    std::vector<bool> usada(linhas.size(), false);
    std::map<std::string, std::deque<size_t>> livres;  // rows of each key, in the rows' order
    for (size_t i = 0; i < linhas.size(); ++i) {
        const ordered_json& l = linhas[i];
        livres[ChaveDe(
                   TCommandBase::ReadText(l, "dtalnc").substr(0, 10),
                   TCommandBase::ReadText(l, "tiplnc"),
                   TCommandBase::ReadDecimal(l, "vlr")
               )]
            .push_back(i);
    }
    for (size_t k = 0; k < lidas.size(); ++k) {
        const ordered_json& t = transacoes[k];
        const double trnamt = lidas[k].Valor;
        const auto it = livres.find(ChaveDe(lidas[k].Data, TipoDe(trnamt), trnamt));
        if (it == livres.end() || it->second.empty()) {
            p.SomenteBanco.push_back(t);
            continue;
        }
        const size_t i = it->second.front();
        it->second.pop_front();
        usada[i] = true;
        p.Matches.push_back({{"banco", t}, {"sistema", linhas[i]}});
    }
    for (size_t i = 0; i < linhas.size(); ++i)
        if (!usada[i]) p.SomenteSistema.push_back(linhas[i]);
    return p;
}
}  // namespace

TServerResponse TCommandConciliacao::ProcessComparar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const int idcnt = ReadInt(params, "idcnt", 0);
    if (idcnt < 1) return Fail(std::string(kInformeConta));
    const ordered_json* transacoes = ReadLines(params, "transacoes");
    if (!transacoes) return Fail("Informe as transações do extrato bancário");
    if (transacoes->empty()) return Fail("Nenhuma transação encontrada no arquivo");

    const std::vector<TTransacao> lidas = LerTransacoes(*transacoes);
    // The period: the smallest and the largest date. Every transaction needs one: the period is bound as dates.
    std::string dtaini = lidas[0].Data;
    std::string dtafim = dtaini;
    for (const TTransacao& t : lidas) {
        if (t.Data.empty()) return Fail("Campo \"dtposted\" é obrigatório");
        if (t.Data < dtaini) dtaini = t.Data;
        if (t.Data > dtafim) dtafim = t.Data;
    }
    // The values first, as every reader answers them; then the account, which a grant to another group never
    // widens.
    RequireReachable(TCompanyRef::ContaFinanceira, idcnt);
    const ordered_json linhas =
        ExecuteQuery(kSqlCandidatos, {{"idemp", codemp}, {"idcnt", idcnt}, {"dtaini", dtaini}, {"dtafim", dtafim}});
    TPareamento p = Parear(*transacoes, lidas, linhas);

    const size_t nMatches = p.Matches.size(), nBanco = p.SomenteBanco.size(), nSistema = p.SomenteSistema.size();
    Logger().Infof(
        "conciliacao.comparar | idcnt={} | matches={} | banco={} | sistema={}", idcnt, nMatches, nBanco, nSistema
    );
    ordered_json resumo = {
        {"tot_banco", transacoes->size()},
        {"tot_sistema", linhas.size()},
        {"tot_matches", nMatches},
        {"tot_somente_banco", nBanco},
        {"tot_somente_sistema", nSistema},
        {"periodo_dtaini", dtaini},
        {"periodo_dtafim", dtafim},
    };
    return Ok(
        fmt::format("Comparação: {} matches, {} só no banco, {} só no sistema", nMatches, nBanco, nSistema),
        {{"matches", std::move(p.Matches)},
         {"somente_banco", std::move(p.SomenteBanco)},
         {"somente_sistema", std::move(p.SomenteSistema)},
         {"resumo", std::move(resumo)}}
    );
}

namespace {
constexpr TSql kSqlImportarConta{"conciliacao.importar.conta", R"sql(
SELECT id FROM financeiro.tb002 WHERE id = :idcnt AND idemp = :idemp
)sql"};
// The file's bank ids the account already holds.
constexpr TSql kSqlImportarFitids{"conciliacao.importar.fitids", R"sql(
SELECT fitid FROM financeiro.tb004 WHERE idcnt = :idcnt AND fitid = ANY(CAST(:fitids AS text[]))
)sql"};
// The account's rows filed under the given keys, with their bank ids.
constexpr TSql kSqlImportarChaves{"conciliacao.importar.chaves", R"sql(
SELECT id, fitid, chave_extrato FROM financeiro.tb004
 WHERE idcnt = :idcnt AND chave_extrato = ANY(CAST(:chaves AS text[]))
)sql"};
// Transactions filed without the bank's id and met again with it: the rows learn the ids.
constexpr TSql kSqlImportarAdotarFitids{"conciliacao.importar.adotar", R"sql(
UPDATE financeiro.tb004 t SET fitid = u.fitid
  FROM unnest(CAST(:ids AS bigint[]), CAST(:fitids AS text[])) AS u(id, fitid)
 WHERE t.id = u.id AND t.idcnt = :idcnt AND t.fitid IS NULL
)sql"};
// Reconciled rows on an account of the working company, in the file's order; the chart accounts come from the
// history.
constexpr TSql kSqlImportar{"conciliacao.importar", R"sql(
INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, idhistp, idplc_c, idplc_d, dtacd, dtalnc, vlr,
                              histcmp, rat, fitid, chave_extrato)
SELECT c.idemp, CAST(:iduser AS integer), u.tiplnc, 'F', c.id, CAST(:idhistp AS integer), CAST(:idplc_c AS integer),
       CAST(:idplc_d AS integer), CURRENT_DATE, CAST(u.dtalnc AS date), CAST(u.vlr AS numeric), u.histcmp, 'N',
       NULLIF(u.fitid, ''), u.chave
  FROM unnest(CAST(:tiplncs AS text[]), CAST(:dtalncs AS text[]), CAST(:vlrs AS text[]), CAST(:histcmps AS text[]),
              CAST(:fitids AS text[]), CAST(:chaves AS text[]))
       WITH ORDINALITY AS u(tiplnc, dtalnc, vlr, histcmp, fitid, chave, n)
  JOIN financeiro.tb002 c ON c.id = CAST(:idcnt AS integer) AND c.idemp = CAST(:idemp AS integer)
 ORDER BY u.n
)sql"};

// The memos and the bank's ids of the file as the keys hold them (financeiro.memo_extrato, financeiro.texto_extrato:
// an invisible or full-width spelling of one id is the same id), in the file's order.
constexpr TSql kSqlImportarMemos{"conciliacao.importar.memos", R"sql(
SELECT financeiro.memo_extrato(u.memo) AS memo, financeiro.texto_extrato(u.fitid) AS fitid
  FROM unnest(CAST(:memos AS text[]), CAST(:fitids AS text[])) WITH ORDINALITY AS u(memo, fitid, n)
 ORDER BY u.n
)sql"};

// The key a transaction is filed by, from its normalised values: the date as stored, the signed amount in cents,
// the memo normalised (its base), and its rank among equal ones.
std::string BaseExtrato(const TTransacao& t, std::string_view memo) {
    return fmt::format("{}|{}|{}", t.Dia, UnidadesNaEscala(t.Valor, 2), memo);
}
std::string ChaveExtrato(std::string_view base, int ordem) {
    return fmt::format("{}#{}", base, ordem);
}

// A transaction of the file to be filed: its key's base and its bank id as the keys hold them.
struct TLinhaExtrato {
    size_t Indice = 0;  // in the file
    std::string Base;
    std::string Fitid;
};

// What the import writes: new rows (by their transaction) and rows that learn their bank id.
struct TPlanoImportacao {
    std::vector<size_t> Novas;
    std::vector<std::string> ChavesNovas, FitidsNovas;
    std::vector<int64_t> Adotadas;
    std::vector<std::string> FitidsAdotados;
    int Ignorados = 0;
};

// A row of the account, or one the import files, under a key: its bank id when it holds one.
struct TArquivada {
    int64_t Id = 0;   // 0: a row of this import
    size_t Nova = 0;  // its place among the new rows
    bool TemFitid = false;
};

// Files the transactions in the file's order, each seeing what the ones before it filed, on what the account holds
// (its bank ids among the file's, its rows under the keys the file can reach). Without the bank's id a transaction
// is known by its key (its rank among the file's equal ones). With one, by the id; and a row filed under the first
// key of its values that has no bank id yet is the same transaction imported before without it (it learns the id),
// while a row there with another bank id is another transaction of equal values: the next rank is tried.
TPlanoImportacao Planejar(
    const std::vector<TLinhaExtrato>& linhas,
    std::unordered_set<std::string> fitids,
    std::unordered_map<std::string, TArquivada> chaves
) {
    TPlanoImportacao p;
    std::unordered_map<std::string, int> iguais;
    const auto arquivar = [&](const TLinhaExtrato& l, std::string chave) {
        chaves[chave] = TArquivada{0, p.Novas.size(), !l.Fitid.empty()};
        p.Novas.push_back(l.Indice);
        p.ChavesNovas.push_back(std::move(chave));
        p.FitidsNovas.push_back(l.Fitid);
        if (!l.Fitid.empty()) fitids.insert(l.Fitid);
    };
    for (const TLinhaExtrato& l : linhas) {
        if (l.Fitid.empty()) {
            std::string chave = ChaveExtrato(l.Base, ++iguais[l.Base]);
            if (chaves.contains(chave))
                ++p.Ignorados;
            else
                arquivar(l, std::move(chave));
            continue;
        }
        if (fitids.contains(l.Fitid)) {
            ++p.Ignorados;
            continue;
        }
        for (int rank = 1;; ++rank) {
            std::string chave = ChaveExtrato(l.Base, rank);
            const auto it = chaves.find(chave);
            if (it == chaves.end()) {
                arquivar(l, std::move(chave));
                break;
            }
            if (it->second.TemFitid) continue;
            it->second.TemFitid = true;
            fitids.insert(l.Fitid);
            if (it->second.Id > 0) {
                p.Adotadas.push_back(it->second.Id);
                p.FitidsAdotados.push_back(l.Fitid);
            } else {
                p.FitidsNovas[it->second.Nova] = l.Fitid;
            }
            ++p.Ignorados;
            break;
        }
    }
    return p;
}

// The account's rows under every key the file's transactions can reach. A base's ranks are read from 1 until the
// range holds as many free keys as the file has transactions of that base that may take one: no transaction then
// looks past it. Each round reads one statement and doubles the ranges still short.
std::unordered_map<std::string, TArquivada> LerChaves(
    TTransaction& tx, int idcnt, const std::vector<TLinhaExtrato>& linhas, const std::unordered_set<std::string>& fitids
) {
    struct TFaixa {
        int Precisa = 0, De = 1, Ate = 0, Livres = 0;
    };
    std::map<std::string, TFaixa> faixas;
    for (const TLinhaExtrato& l : linhas)
        if (l.Fitid.empty() || !fitids.contains(l.Fitid)) ++faixas[l.Base].Precisa;
    for (auto& [base, f] : faixas) f.Ate = f.Precisa;
    std::unordered_map<std::string, TArquivada> chaves;
    for (;;) {
        std::vector<std::string> lidas;
        for (const auto& [base, f] : faixas)
            if (f.De <= f.Ate)
                for (int r = f.De; r <= f.Ate; ++r) lidas.push_back(ChaveExtrato(base, r));
        if (lidas.empty()) return chaves;
        const ordered_json rows =
            tx.Query(kSqlImportarChaves, {{"idcnt", idcnt}, {"chaves", TCommandBase::TextArrayParam(lidas)}});
        std::map<std::string, int> achadas;  // by base
        for (const ordered_json& row : rows) {
            const std::string chave = TCommandBase::ReadText(row, "chave_extrato");
            chaves[chave] =
                TArquivada{TCommandBase::ReadInt64(row, "id"), 0, !row.value("fitid", ordered_json()).is_null()};
            ++achadas[chave.substr(0, chave.rfind('#'))];
        }
        for (auto& [base, f] : faixas) {
            if (f.De > f.Ate) continue;
            f.Livres += f.Ate - f.De + 1 - achadas[base];
            if (f.Livres >= f.Precisa) {
                f.De = f.Ate + 1;  // done
                continue;
            }
            f.De = f.Ate + 1;
            f.Ate *= 2;
        }
    }
}
}  // namespace

namespace {
// The memo key's functions as the base schema defines them, put in place on a database made before they changed, and
// the keys already filed re-filed with them (ranks kept in order, through a key of the row's own so that no two rows
// hold one key halfway; a key filed when the zero-width separators or the Hangul fillers were made a space, from the
// row's memo as imported), and the bank ids too (one that would meet another of its account is left). Running it again
// changes nothing. The classes of blank and invisible code points are written in from their tables.
constexpr std::string_view kSqlMemoExtrato = R"sql(
DO $guarda$
BEGIN
    CREATE OR REPLACE FUNCTION financeiro.texto_extrato(p_texto TEXT) RETURNS TEXT LANGUAGE sql STABLE AS $fn$
        SELECT btrim(regexp_replace(
                   CASE WHEN current_setting('server_encoding') = 'UTF8' THEN normalize(v.t, NFKC) ELSE v.t END,
                   ' +', ' ', 'g'))
          FROM (SELECT regexp_replace(regexp_replace(COALESCE(p_texto, ''),
                           '{espacos}', ' ', 'g'),
                           '{invisiveis}', '', 'g') AS t) v
    $fn$;
    CREATE OR REPLACE FUNCTION financeiro.memo_extrato(p_memo TEXT) RETURNS TEXT LANGUAGE sql STABLE AS $fn$
        SELECT CASE WHEN current_setting('server_encoding') = 'UTF8'
                    THEN financeiro.texto_extrato(regexp_replace(normalize(v.t, NFD),
                             '[\u0300-\u036f\u1ab0-\u1aff\u1dc0-\u1dff\u20d0-\u20ff\ufe20-\ufe2f]', '', 'g'))
                    ELSE v.t END
          FROM (SELECT lower(financeiro.texto_extrato(p_memo)) AS t) v
    $fn$;
    WITH partes AS (
        SELECT t.id, t.idcnt,
               m[1] || '|' || m[2] || '|'
                   || CASE WHEN financeiro.memo_extrato(regexp_replace(t.histcmp, '{antigos}', ' ', 'g'))
                                = financeiro.memo_extrato(m[3])
                           THEN financeiro.memo_extrato(t.histcmp) ELSE financeiro.memo_extrato(m[3]) END AS base,
               CAST(m[4] AS integer) AS ordem
          FROM financeiro.tb004 t
         CROSS JOIN LATERAL regexp_match(t.chave_extrato, '^([^|]*)\|([^|]*)\|(.*)#([0-9]+)$') m
         WHERE t.chave_extrato IS NOT NULL AND m IS NOT NULL
    ), novas AS (
        SELECT p.id, p.base || '#' || row_number() OVER (PARTITION BY p.idcnt, p.base ORDER BY p.ordem, p.id) AS chave
          FROM partes p
    )
    UPDATE financeiro.tb004 t SET chave_extrato = n.chave || '#renumerando' || t.id
      FROM novas n
     WHERE n.id = t.id AND n.chave <> t.chave_extrato;
    UPDATE financeiro.tb004 SET chave_extrato = regexp_replace(chave_extrato, '#renumerando[0-9]+$', '')
     WHERE chave_extrato ~ '#renumerando[0-9]+$';
    WITH f AS (
        SELECT t.id, financeiro.texto_extrato(t.fitid) AS novo,
               row_number() OVER (PARTITION BY t.idcnt, financeiro.texto_extrato(t.fitid) ORDER BY t.id) AS n
          FROM financeiro.tb004 t
         WHERE t.fitid IS NOT NULL
    )
    UPDATE financeiro.tb004 t SET fitid = NULLIF(f.novo, '')
      FROM f
     WHERE f.id = t.id AND f.novo <> t.fitid AND f.n = 1
       AND NOT EXISTS (SELECT 1 FROM financeiro.tb004 o WHERE o.idcnt = t.idcnt AND o.fitid = f.novo);
END
$guarda$
)sql";

// The default-ignorable code points an earlier rule made a space (the zero-width separators, the Hangul fillers), as
// the keys filed under it hold them.
constexpr TFaixaUnicode kSeparadoresEmBrancoAntes[] = {
    {0x115F, 0x1160},
    {0x180E, 0x180E},
    {0x200B, 0x200B},
    {0x2060, 0x2060},
    {0x3164, 0x3164},
    {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}};

const std::string& SqlMemoExtrato() {
    static const std::string sql = fmt::format(
        fmt::runtime(kSqlMemoExtrato),
        fmt::arg("espacos", ClasseSql(FaixasEmBranco())),
        fmt::arg("invisiveis", ClasseSql(FaixasInvisiveis())),
        fmt::arg("antigos", ClasseSql(kSeparadoresEmBrancoAntes))
    );
    return sql;
}
}  // namespace

TServerResponse TCommandConciliacao::ProcessImportar(const ordered_json& params) {
    ExigirPermissaoExtrato(*this);
    EnsureOnce("financeiro.memo_extrato", SqlMemoExtrato());
    const int codemp = ReadWritableCodEmp(*this, params);
    const int idcnt = ReadInt(params, "idcnt", 0);
    if (idcnt < 1) return Fail(std::string(kInformeConta));
    const ordered_json* transacoes = ReadLines(params, "transacoes");
    if (!transacoes) return Fail("Nenhuma transação para importar");
    const int idhistp = ReadId(params, "idhistp");
    RequireReachable(TCompanyRef::HistoricoPadrao, idhistp);
    TSqlParams contas;  // the history's chart accounts, copied into every row
    ContasDoHistorico(*this, idhistp, contas);
    ConferirTipos(*transacoes);
    const std::vector<TTransacao> lidas = LerTransacoes(*transacoes);
    std::vector<std::string> memos, fitids;
    memos.reserve(transacoes->size());
    fitids.reserve(transacoes->size());
    for (const ordered_json& t : *transacoes) {
        memos.push_back(ReadText(t, "memo", kLarguraMemo));
        fitids.push_back(ReadText(t, "fitid", kLarguraFitid));
    }

    // All or nothing: a refused transaction leaves no row of the file, so the corrected file imports once. Imports
    // of one account run one at a time, so two at once file each transaction once. A few statements over the whole
    // file, whatever its length: the request holds its thread and the account's lock for a moment only.
    // Lines the import skips as its rules say (no date, no amount), named in the answer so none goes unseen.
    ordered_json pulados = ordered_json::array();
    for (size_t k = 0; k < lidas.size(); ++k)
        if (lidas[k].Dia.empty() || lidas[k].Valor == 0)
            pulados.push_back({{"linha", k + 1}, {"motivo", lidas[k].Dia.empty() ? "sem data" : "valor zero"}});
    int ignorados = 0;
    const int importados = InTransaction(TAdvisoryKey{"financeiro.tb004.extrato", idcnt}, [&](TTransaction& tx) {
        // As a manual entry names it: held until the rows are in, and of a company the session's group may reach.
        RequireReachable(TCompanyRef::ContaFinanceira, idcnt);
        if (!tx.QueryOne(kSqlImportarConta, {{"idcnt", idcnt}, {"idemp", codemp}}))
            Refuse("Conta caixa/banco não encontrada");
        const ordered_json normalizados =
            tx.Query(kSqlImportarMemos, {{"memos", TextArrayParam(memos)}, {"fitids", TextArrayParam(fitids)}});
        std::vector<TLinhaExtrato> linhas;
        std::vector<std::string> comFitid;
        for (size_t k = 0; k < lidas.size(); ++k) {
            if (lidas[k].Dia.empty() || lidas[k].Valor == 0) continue;
            TLinhaExtrato l{
                k, BaseExtrato(lidas[k], ReadText(normalizados.at(k), "memo")), ReadText(normalizados.at(k), "fitid")};
            if (!l.Fitid.empty()) comFitid.push_back(l.Fitid);
            linhas.push_back(std::move(l));
        }
        std::unordered_set<std::string> conhecidos;
        if (!comFitid.empty())
            for (const ordered_json& row :
                 tx.Query(kSqlImportarFitids, {{"idcnt", idcnt}, {"fitids", TextArrayParam(comFitid)}}))
                conhecidos.insert(ReadText(row, "fitid"));
        std::unordered_map<std::string, TArquivada> chaves = LerChaves(tx, idcnt, linhas, conhecidos);
        const TPlanoImportacao plano = Planejar(linhas, std::move(conhecidos), std::move(chaves));
        ignorados = plano.Ignorados;
        if (!plano.Adotadas.empty())
            tx.Command(
                kSqlImportarAdotarFitids,
                {{"idcnt", idcnt},
                 {"ids", IntArrayParam(plano.Adotadas)},
                 {"fitids", TextArrayParam(plano.FitidsAdotados)}}
            );
        if (plano.Novas.empty()) return 0;
        std::vector<std::string> tiplncs, dtalncs, vlrs, histcmps;
        for (const size_t k : plano.Novas) {
            tiplncs.emplace_back(TipoDe(lidas[k].Valor));
            dtalncs.push_back(lidas[k].Dia);
            vlrs.push_back(fmt::format("{}", std::fabs(lidas[k].Valor)));
            histcmps.push_back(memos[k]);
        }
        TSqlParams args{
            {"idemp", codemp},
            {"iduser", CurrentUserID()},
            {"idcnt", idcnt},
            {"idhistp", idhistp >= 1 ? TSqlValue(idhistp) : TSqlValue(nullptr)},
            {"tiplncs", TextArrayParam(tiplncs)},
            {"dtalncs", TextArrayParam(dtalncs)},
            {"vlrs", TextArrayParam(vlrs)},
            {"histcmps", TextArrayParam(histcmps)},
            {"fitids", TextArrayParam(plano.FitidsNovas)},
            {"chaves", TextArrayParam(plano.ChavesNovas)}};
        args.insert(args.end(), contas.begin(), contas.end());
        return tx.Command(kSqlImportar, args);
    });
    Logger().Infof(
        "conciliacao.importar | idcnt={} | importados={} | ignorados={} | pulados={}",
        idcnt,
        importados,
        ignorados,
        pulados.size()
    );
    std::string mensagem = fmt::format("{} lançamento(s) importado(s) com sucesso", importados);
    if (ignorados > 0) mensagem += fmt::format(", {} já importado(s) antes e ignorado(s)", ignorados);
    if (!pulados.empty()) mensagem += fmt::format(", {} sem data ou sem valor e pulado(s)", pulados.size());
    const size_t quantosPulados = pulados.size();
    return Ok(
        mensagem,
        {{"importados", importados},
         {"ignorados", ignorados},
         {"pulados", quantosPulados},
         {"linhas_puladas", std::move(pulados)}}
    );
}

namespace {
// Every listed open row of the session's company: a deleted row stays deleted.
constexpr TSql kSqlConciliar{"conciliacao.conciliar", R"sql(
UPDATE financeiro.tb004
   SET status = 'F', iduserbx = CAST(:iduser AS integer),
       log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text)
             || ' Conciliado via extrato bancário pelo usuário ' || CAST(CAST(:iduser AS integer) AS text)
 WHERE idemp = :idemp AND status = 'A' AND id = ANY(CAST(:ids AS int[]))
)sql"};
}  // namespace

TServerResponse TCommandConciliacao::ProcessConciliar(const ordered_json& params) {
    ExigirPermissaoExtrato(*this);
    const std::vector<int> ids = ReadIdList(params);
    if (ids.empty()) return Fail("Informe os ids para conciliar");
    const int afetados = ExecuteCommand(
        kSqlConciliar, {{"ids", IntArrayParam(ids)}, {"idemp", CurrentCompanyID()}, {"iduser", CurrentUserID()}}
    );
    return Ok(fmt::format("{} lançamento(s) conciliado(s)", afetados), {{"afetados", afetados}});
}

TServerResponse TCommandConciliacao::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandConciliacao.Execute: {}", command);
    using C = TCommandConciliacao;
    static constexpr TAction<C> kActions[] = {
        {"conciliacao.comparar", &C::ProcessComparar, "Erro ao comparar: ", "conciliacao.comparar"},
        {"conciliacao.importar", &C::ProcessImportar, "Erro ao importar: ", "conciliacao.importar", {}, {}, true},
        {"conciliacao.conciliar", &C::ProcessConciliar, "Erro ao conciliar: ", "conciliacao.conciliar", {}, {}, true},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em conciliacao: "});
}
