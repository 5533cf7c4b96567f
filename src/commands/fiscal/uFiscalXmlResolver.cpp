// The fiscal XML resolver: the complete authorised XML of a draft from the cache, the database, the fiscal
// service, a folder of files or a rebuild through signing, written back when found outside the database.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "commands/fiscal/uCommandFiscal.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalXmlCache.hpp"
#include "core/ulogger.hpp"
#include "core/userverconfig.hpp"

namespace fs = std::filesystem;

namespace {
constexpr TSql kSqlResolverLer{"fiscal.resolver.ler", R"sql(
SELECT COALESCE(nfexml,'')       AS nfexml,
       COALESCE(xml_assinado,'') AS xml_assinado,
       COALESCE(idnfe,'')        AS idnfe,
       COALESCE(nprot,'')        AS nprot,
       COALESCE(tpamb,2)          AS tpamb,
       COALESCE(mod::integer,55)   AS moddoc
  FROM nfe.nfe
 WHERE id = :id AND idemp = :idemp
)sql"};
// The catalogue is read first: ALTER TABLE locks the table even when the column exists.
constexpr std::string_view kSqlColunasRecuperacao = R"sql(
DO $ddl$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = 'nfe' AND table_name = 'nfe' AND column_name = 'origem_xml') THEN
        ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS origem_xml    TEXT;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = 'nfe' AND table_name = 'nfe' AND column_name = 'dt_recuperacao') THEN
        ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS dt_recuperacao TIMESTAMPTZ;
    END IF;
END
$ddl$
)sql";
constexpr TSql kSqlSalvarRecuperado{"fiscal.resolver.salvar", R"sql(
UPDATE nfe.nfe
   SET nfexml          = :nfexml,
       xml_assinado    = :xml2,
       origem_xml      = :origem,
       dt_recuperacao  = NOW()
 WHERE id = :id AND idemp = :idemp
)sql"};

const char* TrueFalse(bool v) {
    return v ? "True" : "False";
}

bool TerminaEmXml(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".xml";
}

// The client's folder resolved inside the configured base, or empty: no "..", no symbolic link and no
// absolute path may lead the search anywhere else.
std::string PastaPermitida(std::string_view pedido) {
    const std::string& base = ServerConfig().FiscalXmlDiscoBase;
    if (base.empty() || pedido.empty() || pedido.find('\0') != std::string_view::npos) return {};
    std::error_code ec;
    const fs::path raiz = fs::canonical(base, ec);
    if (ec) return {};
    const fs::path bruto(pedido);
    const fs::path pasta = fs::canonical(bruto.is_absolute() ? bruto : raiz / bruto, ec);
    if (ec || !fs::is_directory(pasta, ec)) return {};
    const auto [fimRaiz, fimPasta] = std::mismatch(raiz.begin(), raiz.end(), pasta.begin(), pasta.end());
    if (fimRaiz != raiz.end()) return {};
    return pasta.string();
}
}  // namespace

std::string TCommandFiscal::BuscarXmlNoDisco(const std::string& dir, std::string_view chave) {
    if (dir.empty() || chave.empty() || chave.size() != 44) return {};
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        // A link could lead out of the folder.
        if (entry.is_symlink() || !entry.is_regular_file() || !TerminaEmXml(entry.path())) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        if (!in) throw std::runtime_error("Falha ao ler " + entry.path().filename().string());
        std::string texto, linha;
        while (std::getline(in, linha)) {
            if (!linha.empty() && linha.back() == '\r') linha.pop_back();
            texto += linha;
        }
        if (in.bad()) throw std::runtime_error("Falha ao ler " + entry.path().filename().string());
        if (texto.find(chave) != std::string::npos) return texto;
    }
    return {};
}

void TCommandFiscal::SalvarXmlCompletoRecuperado(
    int docId, int empId, int tpAmb, const std::string& xmlCompleto, std::string_view origem, bool& salvo
) {
    salvo = false;
    if (!FiscalXmlPareceCompleto(xmlCompleto)) {
        Logger().Warningf("[Resolver] XML incompleto — ignorado | doc_id={} | origem={}", docId, origem);
        return;
    }
    try {
        EnsureOnce("nfe.nfe.origem_xml", kSqlColunasRecuperacao);
    } catch (const std::exception& e) {
        Logger().Warning(std::string("[Resolver] ALTER TABLE origem_xml/dt_recuperacao: ") + e.what());
    }
    salvo = ExecuteCommand(
                kSqlSalvarRecuperado,
                {{"nfexml", xmlCompleto},
                 {"xml2", xmlCompleto},
                 {"origem", std::string(origem)},
                 {"id", docId},
                 {"idemp", empId}}
            ) > 0;
    if (GFiscalXmlCache) GFiscalXmlCache->Invalidate(BancoDoCache(), empId, docId);

    size_t pos = xmlCompleto.find("<protNFe");
    const int inicio = pos == std::string::npos ? 1 : static_cast<int>(pos) + 1;
    const std::string chave = FiscalExtrairTagXML(xmlCompleto, "chNFe", inicio);
    const std::string protocolo = FiscalExtrairTagXML(xmlCompleto, "nProt", inicio);
    const int cStat = FiscalSafeInt({{"c", FiscalExtrairTagXML(xmlCompleto, "cStat", inicio)}}, "c", 0);
    if (chave.empty() || protocolo.empty()) return;
    if (cStat == 100 || cStat == 150)
        AtualizarStatus(docId, empId, chave, protocolo, "Autorizada", "Autorizado o uso da NF-e", "", cStat, tpAmb);
    else if (cStat == 101)
        AtualizarStatus(docId, empId, chave, protocolo, "Cancelada", "", "", cStat, tpAmb);
}

TResolvedFiscalDocument TCommandFiscal::ResolveDocumentoFiscal(
    int docId, std::string_view /*tipoXml: the search is the same for every kind*/, std::string_view xmlDiscoDir
) {
    TResolvedFiscalDocument res;
    const int empresa = CurrentCompanyID();
    const std::string banco = BancoDoCache();
    TResolverStats* stats = GResolverStats.get();
    TFiscalXmlCache* cache = banco.empty() ? nullptr : GFiscalXmlCache.get();
    const auto contar = [&](TResolverStats::TField f) {
        if (stats) stats->Inc(f);
    };
    contar(&TResolverStatsData::TotalRequests);

    if (cache) {
        std::string xml, origem;
        if (cache->TryGet(banco, empresa, docId, xml, origem)) {
            res.Success = true;
            res.Origem = xoCache;
            res.OrigemStr = ORIGEM_STR[xoCache];
            res.Xml = std::move(xml);
            contar(&TResolverStatsData::HitsCache);
            return res;
        }
        if (cache->IsNegativeCached(banco, empresa, docId)) {
            res.ErrMsg = fmt::format(
                "XML não disponível (cache negativo ativo por {} min) | doc_id={}", CACHE_TTL_NEGATIVO_S / 60, docId
            );
            contar(&TResolverStatsData::Misses);
            return res;
        }
    }

    const std::optional<ordered_json> row = QueryOne(kSqlResolverLer, {{"id", docId}, {"idemp", empresa}});
    if (!row) {
        res.ErrMsg = fmt::format("NF-e não encontrada: {}", docId);
        return res;
    }
    res.Chave = ReadText(*row, "idnfe");
    res.Protocolo = ReadText(*row, "nprot");
    const std::string nfexml = ReadText(*row, "nfexml");
    const std::string xmlAssinado = ReadText(*row, "xml_assinado");
    const int tpAmb = ReadInt(*row, "tpamb", 2);
    const int modDoc = ReadInt(*row, "moddoc", 55);
    auto inicio = std::chrono::steady_clock::now();
    const auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio).count();
    };
    const auto reiniciar = [&] { inicio = std::chrono::steady_clock::now(); };

    if (!nfexml.empty() && FiscalXmlPareceCompleto(nfexml)) {
        contar(&TResolverStatsData::HitsBanco);
        if (stats) stats->AddMs(&TResolverStatsData::MsTotalBanco, elapsedMs());
        if (cache) cache->Put(banco, empresa, docId, nfexml, std::string(ORIGEM_STR[xoBanco]));
        res.Success = true;
        res.Origem = xoBanco;
        res.OrigemStr = ORIGEM_STR[xoBanco];
        res.Xml = nfexml;
        return res;
    }

    CarregarEmpresa();
    ordered_json pedido = {{"nfe_id", docId}, {"idemp", empresa}};
    if (!res.Chave.empty()) pedido["chave"] = res.Chave;
    if (!FCertBase64.empty()) {
        pedido["cert_base64"] = FCertBase64;
        pedido["cert_senha"] = FCertSenha;
    }
    pedido["tpamb"] = tpAmb;

    enum THistorico { hNenhum, hSimples, hComSalvo };
    // A found XML: counted, written back, recorded (when the source keeps history), cached and returned.
    const auto achou = [&](TXmlOrigem origem,
                           TResolverStats::TField contador,
                           std::string xml,
                           THistorico historico,
                           const std::string& detalhe) {
        contar(contador);
        if (stats) stats->AddMs(&TResolverStatsData::MsTotalExterno, elapsedMs());
        const std::string nome(ORIGEM_STR[origem]);
        bool salvo = false;
        SalvarXmlCompletoRecuperado(docId, empresa, tpAmb, xml, nome, salvo);
        if (historico != hNenhum)
            GravarHistoricoDocumento(
                docId,
                empresa,
                "XML_RECUPERADO",
                historico == hComSalvo ? detalhe + " salvo=" + TrueFalse(salvo) : detalhe
            );
        if (cache) cache->Put(banco, empresa, docId, xml, nome);
        res.Success = true;
        res.Origem = origem;
        res.OrigemStr = nome;
        res.Xml = std::move(xml);
        res.Recuperado = true;
        res.SalvoNoBanco = salvo;
    };

    if (!res.Chave.empty()) {
        reiniciar();
        const TServerResponse r = ProxyFiscal("/nfe/recuperar-xml-chave", pedido, kTimeoutPadraoMs);
        if (r.Status != rsSuccess) {
            Logger().Warningf("[Resolver] VexaFiscal falhou | doc_id={} | {}", docId, r.Message);
        } else if (std::string xml = ReadText(r.Data, "xml_completo"); !xml.empty()) {
            const size_t chars = FiscalContarCaracteres(xml);
            achou(
                xoVexaFiscal,
                &TResolverStatsData::HitsVexaFiscal,
                std::move(xml),
                hComSalvo,
                "origem=VexaFiscal chave=" + res.Chave
            );
            Logger().Infof("[Resolver] VexaFiscal OK | doc_id={} | {} chars", docId, chars);
            return res;
        }
    }

    if (!xmlDiscoDir.empty()) {
        reiniciar();
        const std::string pasta = PastaPermitida(xmlDiscoDir);
        if (pasta.empty()) {
            Logger().Warningf("[Resolver] Disco ignorado (pasta fora da base configurada) | doc_id={}", docId);
        } else if (std::string xml = BuscarXmlNoDisco(pasta, res.Chave); !xml.empty()) {
            achou(
                xoDisco,
                &TResolverStatsData::HitsDisco,
                std::move(xml),
                hSimples,
                "origem=Disco dir=" + std::string(xmlDiscoDir) + " chave=" + res.Chave
            );
            Logger().Infof("[Resolver] Disco OK | doc_id={} | dir={}", docId, xmlDiscoDir);
            return res;
        }
    }

    if (!res.Chave.empty()) {
        reiniciar();
        const TServerResponse r = ProxyFiscal("/nfe/distribuicao-dfe-por-chave", pedido, kTimeoutPadraoMs);
        if (r.Status != rsSuccess) {
            Logger().Warningf("[Resolver] Distribuição falhou | doc_id={} | {}", docId, r.Message);
        } else if (std::string xml = ReadText(r.Data, "xml_completo"); !xml.empty()) {
            const size_t chars = FiscalContarCaracteres(xml);
            achou(
                xoDistribuicao,
                &TResolverStatsData::HitsDistrib,
                std::move(xml),
                hComSalvo,
                "origem=Distribuicao chave=" + res.Chave
            );
            Logger().Infof("[Resolver] Distribuição OK | doc_id={} | {} chars", docId, chars);
            return res;
        }
    }

    if (!xmlAssinado.empty() && FiscalXmlPareceCompleto(xmlAssinado)) {
        reiniciar();
        pedido["xml_assinado"] = xmlAssinado;
        const TServerResponse r = ProxyFiscal("/nfe/obter-xml-completo", pedido, kTimeoutPadraoMs);
        if (r.Status == rsSuccess)
            if (std::string xml = ReadText(r.Data, "xml_completo"); !xml.empty()) {
                achou(xoVexaFiscal, &TResolverStatsData::HitsVexaFiscal, std::move(xml), hNenhum, {});
                Logger().Infof("[Resolver] XML assinado+consulta OK | doc_id={}", docId);
                return res;
            }
    }

    if (!res.Chave.empty() && !res.Protocolo.empty()) {
        reiniciar();
        Logger().Infof("[Resolver] Tentando reconstrução | doc_id={} | chave={}", docId, res.Chave);
        try {
            const std::string ini = GerarINIDocumento(docId, modDoc);
            pedido["xml"] = ini;
            pedido["modelo"] = modDoc;
            const TServerResponse assinado = ProxyFiscal("/fiscal/assinar", pedido, kTimeoutPadraoMs);
            if (assinado.Status != rsSuccess) {
                Logger().Warningf("[Resolver] Reconstrução assinar falhou | doc_id={} | {}", docId, assinado.Message);
            } else if (const std::string novo = ReadText(assinado.Data, "xml_assinado"); !novo.empty()) {
                pedido["xml_assinado"] = novo;
                pedido["validar_digest"] = false;
                const TServerResponse r = ProxyFiscal("/nfe/obter-xml-completo", pedido, kTimeoutPadraoMs);
                if (r.Status != rsSuccess) {
                    Logger().Warningf(
                        "[Resolver] Reconstrução obter-xml-completo falhou | doc_id={} | {}", docId, r.Message
                    );
                } else if (std::string xml = ReadText(r.Data, "xml_completo"); !xml.empty()) {
                    const size_t chars = FiscalContarCaracteres(xml);
                    achou(
                        xoReconstruido,
                        &TResolverStatsData::HitsReconstruct,
                        std::move(xml),
                        hComSalvo,
                        "origem=Reconstruido chave=" + res.Chave
                    );
                    Logger().Infof("[Resolver] Reconstrução OK | doc_id={} | {} chars", docId, chars);
                    return res;
                }
            }
        } catch (const std::exception& e) {
            Logger().Errorf("[Resolver] Reconstrução erro | doc_id={} | {}", docId, e.what());
        }
    }

    if (cache) cache->PutNegative(banco, empresa, docId);
    contar(&TResolverStatsData::Misses);
    res.ErrMsg = fmt::format(
        "XML não encontrado após 6 tentativas (Cache/Banco/VexaFiscal/Disco/Distribuição/Reconstrução) — doc_id={} "
        "chave={}",
        docId,
        res.Chave
    );
    Logger().Warning("[Resolver] " + res.ErrMsg);
    return res;
}
