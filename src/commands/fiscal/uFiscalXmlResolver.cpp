// The fiscal XML resolver: the complete authorised XML of a draft from the cache, the database, the fiscal
// service, a folder of files or a rebuild through signing, written back when found outside the database.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "commands/fiscal/uCommandFiscal.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalTransmissao.hpp"
#include "commands/fiscal/uFiscalXmlCache.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "core/userverconfig.hpp"
#include "peers/uStorageService.hpp"

namespace fs = std::filesystem;

namespace {
constexpr TSql kSqlResolverLer{"fiscal.resolver.ler", R"sql(
SELECT COALESCE(nfexml,'')       AS nfexml,
       COALESCE(xml_assinado,'') AS xml_assinado,
       COALESCE(idnfe,'')        AS idnfe,
       COALESCE(nprot,'')        AS nprot,
       COALESCE(tpamb,2)          AS tpamb,
       COALESCE(mod::integer,55)   AS moddoc,
       COALESCE(situacao,'') = 'Denegada' AS denegada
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
 WHERE id = :id AND idemp = :idemp AND situacao IN ('Autorizada', 'Cancelada')
   AND TRIM(COALESCE(idnfe, '')) = CAST(:chave AS text) AND TRIM(COALESCE(nprot, '')) = CAST(:nprot AS text)
)sql"};

const char* TrueFalse(bool v) {
    return v ? "True" : "False";
}

bool TerminaEmXml(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".xml";
}

// The client's folder resolved inside the tenant's own folder of the configured base (named as its stored files'
// are), or empty: no "..", no symbolic link and no absolute path may lead the search anywhere else, another
// tenant's folder included.
std::string PastaPermitida(const std::string& tenant, std::string_view pedido) {
    const std::string& base = ServerConfig().FiscalXmlDiscoBase;
    if (base.empty() || tenant.empty() || pedido.empty() || pedido.find('\0') != std::string_view::npos) return {};
    std::error_code ec;
    const fs::path raiz = fs::canonical(fs::path(base) / TStorageService::TenantFolder(tenant), ec);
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

namespace {
constexpr TSql kSqlSituacaoGuardada{"fiscal.xml.situacao_guardada", R"sql(
SELECT COALESCE(situacao, '') AS situacao FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

void TCommandFiscal::SalvarXmlCompletoRecuperado(
    int docId, int empId, int tpAmb, const std::string& xmlCompleto, std::string_view origem, bool& salvo,
    const TFiscalXml* jaLido
) {
    salvo = false;
    if (!FiscalXmlPareceCompleto(xmlCompleto)) {
        Logger().Warningf("[Resolver] XML incompleto — ignorado | doc_id={} | origem={}", docId, origem);
        return;
    }
    std::optional<TFiscalXml> proprio;
    const TFiscalXml& lido = jaLido ? *jaLido : proprio.emplace(FiscalLerXml(xmlCompleto));
    // Only the XML's one protocol record decides, and the XML is kept as the record of what the NF-e then holds.
    const TFiscalRegistroXml registro = FiscalRegistroDoXml(lido);
    if (!registro.Recusa.empty()) {
        Logger().Warningf("[Resolver] XML não gravado | doc_id={} | origem={} | {}", docId, origem, registro.Recusa);
        return;
    }
    // The file must be this NF-e: one under its key and protocol with another content is not its record.
    if (const std::string recusa = RecusaConteudoDiferente(docId, empId, xmlCompleto, &lido); !recusa.empty()) {
        Logger().Warningf("[Resolver] XML não gravado | doc_id={} | origem={} | {}", docId, origem, recusa);
        return;
    }
    try {
        EnsureOnce("nfe.nfe.origem_xml", kSqlColunasRecuperacao);
    } catch (const std::exception& e) {
        Logger().Warning(std::string("[Resolver] ALTER TABLE origem_xml/dt_recuperacao: ") + e.what());
    }
    // A found or imported XML never changes the verdict the NF-e holds; one without a verdict takes only an
    // authorisation.
    const std::optional<ordered_json> atual = QueryOne(kSqlSituacaoGuardada, {{"id", docId}, {"idemp", empId}});
    std::string situacao = atual ? ReadText(*atual, "situacao") : std::string();
    if (situacao != "Cancelada") situacao = "Autorizada";
    if (!Transmissao().RegistrarVereditoDoXml(docId, empId, tpAmb, xmlCompleto, situacao, &lido)) return;
    salvo = ExecuteCommand(
                kSqlSalvarRecuperado,
                {{"nfexml", xmlCompleto},
                 {"xml2", xmlCompleto},
                 {"origem", std::string(origem)},
                 {"chave", registro.Chave},
                 {"nprot", registro.Protocolo},
                 {"id", docId},
                 {"idemp", empId}}
            ) > 0;
    if (GFiscalXmlCache) GFiscalXmlCache->Invalidate(BancoDoCache(), empId, docId);
}

namespace {
enum THistorico { hNenhum, hSimples, hComSalvo };

// One run of the resolver: the sources in turn, each step a method that returns true once the answer is settled.
// Counters, history rows, cache entries and log lines are the resolver's own.
class TResolucaoXml {
public:
    TResolucaoXml(TCommandFiscal& cmd, int docId)
        : FCmd(cmd),
          FDocId(docId),
          FEmpresa(cmd.CurrentCompanyID()),
          FBanco(cmd.BancoDoCache()),
          FStats(GResolverStats.get()),
          FCache(FBanco.empty() ? nullptr : GFiscalXmlCache.get()) {}

    TResolvedFiscalDocument Resultado() { return std::move(FRes); }

    // Every request is counted; a cached XML, or a miss remembered, answers at once.
    bool DoCache() {
        Contar(&TResolverStatsData::TotalRequests);
        if (!FCache) return false;
        std::string xml, origem;
        if (FCache->TryGet(FBanco, FEmpresa, FDocId, xml, origem)) {
            Encontrado(xoCache, std::move(xml));
            Contar(&TResolverStatsData::HitsCache);
            return true;
        }
        if (!FCache->IsNegativeCached(FBanco, FEmpresa, FDocId)) return false;
        FRes.ErrMsg = fmt::format(
            "XML não disponível (cache negativo ativo por {} min) | doc_id={}", CACHE_TTL_NEGATIVO_S / 60, FDocId
        );
        Contar(&TResolverStatsData::Misses);
        return true;
    }

    // The draft of the session's company; none settles the answer.
    bool DocumentoNaoEncontrado() {
        const std::optional<ordered_json> row = FCmd.QueryOne(kSqlResolverLer, {{"id", FDocId}, {"idemp", FEmpresa}});
        if (!row) {
            FRes.ErrMsg = fmt::format("NF-e não encontrada: {}", FDocId);
            return true;
        }
        FRes.Chave = TCommandBase::ReadText(*row, "idnfe");
        FRes.Protocolo = TCommandBase::ReadText(*row, "nprot");
        FNfeXml = TCommandBase::ReadText(*row, "nfexml");
        FXmlAssinado = TCommandBase::ReadText(*row, "xml_assinado");
        FTpAmb = TCommandBase::ReadInt(*row, "tpamb", 2);
        FModDoc = TCommandBase::ReadInt(*row, "moddoc", 55);
        FDenegada = TCommandBase::ReadBool(*row, "denegada");
        Reiniciar();
        return false;
    }

    // A denied NF-e without its stored record is not looked for elsewhere: what is found would not be its own.
    bool Denegada() {
        if (!FDenegada) return false;
        FRes.ErrMsg = std::string(kNFeDenegada);
        return true;
    }

    // Under a send, a cancellation or a wait for their confirmation, only their reply or a query decides: nothing
    // found elsewhere is stored as the NF-e's verdict.
    bool SobMarca() {
        const TFiscalMarca marca = FiscalMarca(FCmd, kGuardaNFe, FDocId);
        if (marca == fmNenhuma) return false;
        FRes.ErrMsg = FiscalMensagemMarca(kGuardaNFe, marca);
        return true;
    }

    // An NF-e without its own stored key and protocol never had a verdict from the authority (never sent, or its
    // send unanswered): nothing found elsewhere is stored as one.
    bool SemVeredito() {
        if (!FRes.Chave.empty() && !TrimCopy(FRes.Protocolo).empty()) return false;
        FRes.ErrMsg =
            "NF-e sem chave e protocolo de autorização gravados (não transmitida ou sem retorno): o XML autorizado "
            "não é buscado fora e nada foi gravado";
        return true;
    }

    // The complete XML stored with the draft.
    bool DoBanco() {
        if (FNfeXml.empty() || !FiscalXmlPareceCompleto(FNfeXml)) return false;
        Contar(&TResolverStatsData::HitsBanco);
        if (FStats) FStats->AddMs(&TResolverStatsData::MsTotalBanco, ElapsedMs());
        if (FCache) FCache->Put(FBanco, FEmpresa, FDocId, FNfeXml, std::string(ORIGEM_STR[xoBanco]));
        Encontrado(xoBanco, FNfeXml);
        return true;
    }

    // The request every call to the fiscal service shares (each call adds its envelope to it).
    void MontarPedido(const std::string& certBase64, const std::string& certSenha) {
        FPedido = {{"nfe_id", FDocId}, {"idemp", FEmpresa}};
        if (!FRes.Chave.empty()) FPedido["chave"] = FRes.Chave;
        if (!certBase64.empty()) {
            FPedido["cert_base64"] = certBase64;
            FPedido["cert_senha"] = certSenha;
        }
        FPedido["tpamb"] = FTpAmb;
    }

    // The fiscal service by access key.
    bool DoVexaFiscal() {
        if (FRes.Chave.empty()) return false;
        Reiniciar();
        const TServerResponse r =
            FCmd.ProxyFiscal("/nfe/recuperar-xml-chave", FPedido, TCommandFiscal::kTimeoutPadraoMs);
        if (r.Status != rsSuccess) {
            Logger().Warningf("[Resolver] VexaFiscal falhou | doc_id={} | {}", FDocId, r.Message);
            return false;
        }
        std::string xml = TCommandBase::ReadText(r.Data, "xml_completo");
        if (xml.empty()) return false;
        const size_t chars = FiscalContarCaracteres(xml);
        if (!Achou(
                xoVexaFiscal,
                &TResolverStatsData::HitsVexaFiscal,
                std::move(xml),
                hComSalvo,
                "origem=VexaFiscal chave=" + FRes.Chave
            ))
            return false;
        Logger().Infof("[Resolver] VexaFiscal OK | doc_id={} | {} chars", FDocId, chars);
        return true;
    }

    // A folder of the client's, only inside the tenant's folder of the configured base.
    bool DoDisco(std::string_view xmlDiscoDir) {
        if (xmlDiscoDir.empty()) return false;
        Reiniciar();
        const std::string pasta = PastaPermitida(FCmd.CurrentTenant(), xmlDiscoDir);
        if (pasta.empty()) {
            Logger().Warningf("[Resolver] Disco ignorado (pasta fora da base configurada) | doc_id={}", FDocId);
            return false;
        }
        std::string xml = TCommandFiscal::BuscarXmlNoDisco(pasta, FRes.Chave);
        if (xml.empty()) return false;
        if (!Achou(
                xoDisco,
                &TResolverStatsData::HitsDisco,
                std::move(xml),
                hSimples,
                "origem=Disco dir=" + std::string(xmlDiscoDir) + " chave=" + FRes.Chave
            ))
            return false;
        Logger().Infof("[Resolver] Disco OK | doc_id={} | dir={}", FDocId, xmlDiscoDir);
        return true;
    }

    // The authority's distribution of documents by key.
    bool DaDistribuicao() {
        if (FRes.Chave.empty()) return false;
        Reiniciar();
        const TServerResponse r =
            FCmd.ProxyFiscal("/nfe/distribuicao-dfe-por-chave", FPedido, TCommandFiscal::kTimeoutPadraoMs);
        if (r.Status != rsSuccess) {
            Logger().Warningf("[Resolver] Distribuição falhou | doc_id={} | {}", FDocId, r.Message);
            return false;
        }
        std::string xml = TCommandBase::ReadText(r.Data, "xml_completo");
        if (xml.empty()) return false;
        const size_t chars = FiscalContarCaracteres(xml);
        if (!Achou(
                xoDistribuicao,
                &TResolverStatsData::HitsDistrib,
                std::move(xml),
                hComSalvo,
                "origem=Distribuicao chave=" + FRes.Chave
            ))
            return false;
        Logger().Infof("[Resolver] Distribuição OK | doc_id={} | {} chars", FDocId, chars);
        return true;
    }

    // The stored signed XML completed by a consultation.
    bool DoXmlAssinado() {
        if (FXmlAssinado.empty() || !FiscalXmlPareceCompleto(FXmlAssinado)) return false;
        Reiniciar();
        FPedido["xml_assinado"] = FXmlAssinado;
        const TServerResponse r =
            FCmd.ProxyFiscal("/nfe/obter-xml-completo", FPedido, TCommandFiscal::kTimeoutPadraoMs);
        if (r.Status != rsSuccess) return false;
        std::string xml = TCommandBase::ReadText(r.Data, "xml_completo");
        if (xml.empty()) return false;
        if (!Achou(xoVexaFiscal, &TResolverStatsData::HitsVexaFiscal, std::move(xml), hNenhum, {})) return false;
        Logger().Infof("[Resolver] XML assinado+consulta OK | doc_id={}", FDocId);
        return true;
    }

    // An authorised draft described, signed again and completed; a failure only moves on to the miss.
    bool DaReconstrucao() {
        if (FRes.Chave.empty() || FRes.Protocolo.empty()) return false;
        Reiniciar();
        Logger().Infof("[Resolver] Tentando reconstrução | doc_id={} | chave={}", FDocId, FRes.Chave);
        try {
            return Reconstruir();
        } catch (const std::exception& e) {
            Logger().Errorf("[Resolver] Reconstrução erro | doc_id={} | {}", FDocId, e.what());
            return false;
        }
    }

    // Nothing found: remembered as a miss.
    void NaoEncontrado() {
        if (FCache) FCache->PutNegative(FBanco, FEmpresa, FDocId);
        Contar(&TResolverStatsData::Misses);
        FRes.ErrMsg = fmt::format(
            "XML não encontrado após 6 tentativas (Cache/Banco/VexaFiscal/Disco/Distribuição/Reconstrução) — "
            "doc_id={} chave={}",
            FDocId,
            FRes.Chave
        );
        Logger().Warning("[Resolver] " + FRes.ErrMsg);
    }

private:
    bool Reconstruir() {
        FPedido["xml"] = FCmd.GerarINIDocumento(FDocId, FModDoc);
        FPedido["modelo"] = FModDoc;
        const TServerResponse assinado = FCmd.ProxyFiscal("/fiscal/assinar", FPedido, TCommandFiscal::kTimeoutPadraoMs);
        if (assinado.Status != rsSuccess) {
            Logger().Warningf("[Resolver] Reconstrução assinar falhou | doc_id={} | {}", FDocId, assinado.Message);
            return false;
        }
        const std::string novo = TCommandBase::ReadText(assinado.Data, "xml_assinado");
        if (novo.empty()) return false;
        FPedido["xml_assinado"] = novo;
        FPedido["validar_digest"] = false;
        const TServerResponse r =
            FCmd.ProxyFiscal("/nfe/obter-xml-completo", FPedido, TCommandFiscal::kTimeoutPadraoMs);
        if (r.Status != rsSuccess) {
            Logger().Warningf("[Resolver] Reconstrução obter-xml-completo falhou | doc_id={} | {}", FDocId, r.Message);
            return false;
        }
        std::string xml = TCommandBase::ReadText(r.Data, "xml_completo");
        if (xml.empty()) return false;
        const size_t chars = FiscalContarCaracteres(xml);
        if (!Achou(
                xoReconstruido,
                &TResolverStatsData::HitsReconstruct,
                std::move(xml),
                hComSalvo,
                "origem=Reconstruido chave=" + FRes.Chave
            ))
            return false;
        Logger().Infof("[Resolver] Reconstrução OK | doc_id={} | {} chars", FDocId, chars);
        return true;
    }

    // A found XML: counted, written back, recorded (when the source keeps history), cached and returned. One that
    // names another document is refused (logged): the next source is tried.
    bool Achou(
        TXmlOrigem origem,
        TResolverStats::TField contador,
        std::string xml,
        THistorico historico,
        const std::string& detalhe
    ) {
        const TFiscalXml lido = FiscalLerXml(xml);
        if (!FCmd.RecusaXmlDeOutroDocumento(FDocId, FEmpresa, xml, &lido).empty()) return false;
        // Under its key and protocol, another content is still not this NF-e's record.
        if (!FCmd.RecusaConteudoDiferente(FDocId, FEmpresa, xml, &lido).empty()) return false;
        // Only the record of the stored verdict (its one protocol record, of the stored key and protocol) is the
        // NF-e's XML.
        const TFiscalRegistroXml registro = FiscalRegistroDoXml(lido);
        if (!registro.Recusa.empty() || registro.Chave != TrimCopy(FRes.Chave) ||
            registro.Protocolo != TrimCopy(FRes.Protocolo))
            return false;
        Contar(contador);
        if (FStats) FStats->AddMs(&TResolverStatsData::MsTotalExterno, ElapsedMs());
        const std::string nome(ORIGEM_STR[origem]);
        bool salvo = false;
        FCmd.SalvarXmlCompletoRecuperado(FDocId, FEmpresa, FTpAmb, xml, nome, salvo, &lido);
        if (historico != hNenhum)
            FCmd.GravarHistoricoDocumento(
                FDocId,
                FEmpresa,
                "XML_RECUPERADO",
                historico == hComSalvo ? detalhe + " salvo=" + TrueFalse(salvo) : detalhe
            );
        if (FCache) FCache->Put(FBanco, FEmpresa, FDocId, xml, nome);
        Encontrado(origem, std::move(xml));
        FRes.Recuperado = true;
        FRes.SalvoNoBanco = salvo;
        return true;
    }

    void Encontrado(TXmlOrigem origem, std::string xml) {
        FRes.Success = true;
        FRes.Origem = origem;
        FRes.OrigemStr = ORIGEM_STR[origem];
        FRes.Xml = std::move(xml);
    }

    void Contar(TResolverStats::TField f) {
        if (FStats) FStats->Inc(f);
    }
    void Reiniciar() { FInicio = std::chrono::steady_clock::now(); }
    int64_t ElapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FInicio)
            .count();
    }

    TCommandFiscal& FCmd;
    const int FDocId;
    const int FEmpresa;
    const std::string FBanco;
    TResolverStats* const FStats;
    TFiscalXmlCache* const FCache;  // none without a tenant database to name the entries
    TResolvedFiscalDocument FRes;
    std::string FNfeXml;
    std::string FXmlAssinado;
    int FTpAmb = 2;
    int FModDoc = 55;
    bool FDenegada = false;
    ordered_json FPedido;
    std::chrono::steady_clock::time_point FInicio = std::chrono::steady_clock::now();
};
}  // namespace

TResolvedFiscalDocument TCommandFiscal::ResolveDocumentoFiscal(
    int docId,
    std::string_view /*tipoXml: the search is the same for every kind*/,
    std::string_view xmlDiscoDir,
    bool reconstruir
) {
    TResolucaoXml r(*this, docId);
    if (r.DoCache() || r.DocumentoNaoEncontrado() || r.DoBanco() || r.Denegada() || r.SobMarca() || r.SemVeredito())
        return r.Resultado();
    CarregarEmpresa();
    r.MontarPedido(FCertBase64, FCertSenha);
    if (r.DoVexaFiscal() || r.DoDisco(xmlDiscoDir) || r.DaDistribuicao() || r.DoXmlAssinado() ||
        (reconstruir && r.DaReconstrucao()))
        return r.Resultado();
    r.NaoEncontrado();
    return r.Resultado();
}
