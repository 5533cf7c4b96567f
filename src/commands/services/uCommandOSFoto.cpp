#include "commands/services/uCommandOSFoto.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uWorkflowEngine.hpp"
#include "core/uAnswerBounds.hpp"
#include "core/uTipoConteudo.hpp"
#include "core/uValueConverter.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "peers/uStorageService.hpp"

namespace {
constexpr std::string_view kStorageNaoInicializado = "Storage não inicializado";
constexpr std::string_view kIdosObrigatorio = "idos obrigatório";
constexpr std::string_view kIdObrigatorio = "id obrigatório";

// A thumbnail is answered with every photo of an equipment's history: each stays this small when stored, and a
// history answers thumbnails only up to kMiniaturasPorHistorico in all (the rest come empty, as a thumbnail that
// cannot be loaded does), so no photo stored before the limit, nor a long history, can make it fail.
constexpr int64_t kMaxBytesMiniatura = int64_t{128} << 10;
constexpr size_t kMiniaturasPorHistorico = size_t{4} << 20;

// The decoded size of a base64 text (line breaks and padding do not count).
int64_t TamanhoDecodificado(std::string_view base64) {
    int64_t sinais = 0;
    for (const char c : base64)
        if (c != '=' && c != '\r' && c != '\n' && c != ' ' && c != '\t') ++sinais;
    return sinais / 4 * 3 + (sinais % 4 > 1 ? sinais % 4 - 1 : 0);
}

// A coordinate sent as text, bound as the number it holds ("0", stored as NULL, when blank). Text that is no
// finite number, or degrees beyond the limit, is refused here: the column's cast would answer in the database's
// words.
std::string Coordenada(const ordered_json& params, std::string_view key, double limite) {
    const std::string texto = TrimCopy(TCommandBase::ReadText(params, key, "0"));
    if (texto.empty()) return "0";
    const double graus = TValueConverter::ParseFloatStr(texto, std::numeric_limits<double>::quiet_NaN());
    if (std::isnan(graus)) throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
    if (std::abs(graus) > limite) throw std::invalid_argument(fmt::format("Valor fora do intervalo em \"{}\"", key));
    return fmt::format("{}", graus);
}

// The order, when it belongs to the company, with its photos and signatures counted.
constexpr TSql kSqlOSDaEmpresa{"os_foto.os", R"sql(
SELECT o.cod,
       (SELECT count(*) FROM servico.os_foto f WHERE f.idos = o.cod) AS fotos,
       (SELECT count(*) FROM servico.os_assinatura a WHERE a.idos = o.cod) AS assinaturas
  FROM servico.os o
 WHERE o.cod = :idos AND o.codemp = :codemp
)sql"};

// Photos and signatures of one order are added one after the other under this lock. The counts are read by the
// next statement: one that waited here would still count with the snapshot it began with.
constexpr TSql kSqlTravarOSDaEmpresa{"os_foto.os.travar", R"sql(
SELECT cod FROM servico.os WHERE cod = :idos AND codemp = :codemp FOR NO KEY UPDATE
)sql"};

// Photos and signatures of an order: at most kMaxListadosOS rows, their free texts cut, so that one user's rows
// cannot make the order's lists fail for everyone. An order takes no more than that many of each, so its lists
// always show them all.
constexpr int kMaxListadosOS = 500;
const std::string kTextoListar = fmt::format(
    R"sql(
SELECT f.id, {}, {}, f.idetapa, f.dtacad, f.idusuario, {}, {}, f.latitude, f.longitude,
       f.mime_type, f.largura, f.altura, f.tamanho_original, f.tamanho_hd, f.tamanho_thumb, f.sha256_original,
       f.sha256_hd, f.sha256_thumb, f.caminho_thumb
  FROM servico.os_foto f
  JOIN servico.os o ON o.cod = f.idos AND o.codemp = :codemp
 WHERE f.idos = :idos AND (:tipo = '' OR f.tipo = :tipo)
 ORDER BY f.tipo, f.dtacad, f.id
 LIMIT {}
)sql",
    ListedTextSql("f.categoria"),
    ListedTextSql("f.tipo"),
    ListedTextSql("f.nome_usuario"),
    ListedTextSql("f.obs"),
    kMaxListadosOS
);
const TSql kSqlListar{"os_foto.listar", kTextoListar};

// A photo of an order of the company.
constexpr TSql kSqlFoto{"os_foto.foto", R"sql(
SELECT f.id, COALESCE(f.mime_type, 'image/webp') AS mime_type, f.caminho_hd, f.caminho_thumb, f.caminho_original
  FROM servico.os_foto f
  JOIN servico.os o ON o.cod = f.idos AND o.codemp = :codemp
 WHERE f.id = :id
)sql"};

// Reached only when the company's own photo was not found: a row left is another company's.
constexpr TSql kSqlFotoAlheia{"os_foto.excluir.alheia", R"sql(
SELECT 1 FROM servico.os_foto WHERE id = :id
)sql"};

// The row is written once its two files are stored under its UUID; the digests, coordinates and optional numbers
// as NULL when empty.
constexpr TSql kSqlInserirFoto{"os_foto.salvar", R"sql(
INSERT INTO servico.os_foto
       (idos, categoria, tipo, idetapa, idusuario, nome_usuario, obs, latitude, longitude, mime_type, largura, altura,
        tamanho_original, sha256_original, caminho_hd, caminho_thumb, tamanho_hd, tamanho_thumb, sha256_hd,
        sha256_thumb, uuid_arquivo)
VALUES (:idos, :categoria, :tipo, NULLIF(CAST(:idetapa AS int), 0), NULLIF(CAST(:idusuario AS int), 0),
        :nome_usuario, :obs, NULLIF(CAST(NULLIF(TRIM(:latitude), '') AS numeric), 0),
        NULLIF(CAST(NULLIF(TRIM(:longitude), '') AS numeric), 0), :mime_type, NULLIF(CAST(:largura AS int), 0),
        NULLIF(CAST(:altura AS int), 0), NULLIF(CAST(:tamanho_original AS int), 0), NULLIF(:sha256_original, ''),
        :caminho_hd, :caminho_thumb, :tamanho_hd, :tamanho_thumb, NULLIF(:sha256_hd, ''), NULLIF(:sha256_thumb, ''),
        CAST(:uuid AS uuid))
RETURNING id
)sql"};

// The company's photo, and the files it named: they are removed once this delete has committed.
constexpr TSql kSqlExcluirFoto{"os_foto.excluir", R"sql(
DELETE FROM servico.os_foto f
 USING servico.os o
 WHERE f.id = :id AND o.cod = f.idos AND o.codemp = :codemp
RETURNING f.caminho_hd, f.caminho_thumb, f.caminho_original
)sql"};

// The newest orders of an equipment among the companies of the session company's group the user may enter: his
// grants to another group's companies do not open their orders here.
constexpr TSql kSqlHistoricoOS{"os_foto.historico", R"sql(
SELECT cod AS idos, eqp_dsc, eqp_marca, eqp_modelo, dtalnc, staos
  FROM servico.os
 WHERE eqp_serieplc = :serie AND codemp = ANY(CAST(:empresas AS int[]))
 ORDER BY dtalnc DESC NULLS LAST, cod DESC
 LIMIT 20
)sql"};

constexpr TSql kSqlHistoricoFotos{"os_foto.historico.fotos", R"sql(
SELECT id, categoria, tipo, mime_type, caminho_thumb, COALESCE(tamanho_thumb, 0) AS tamanho_thumb
  FROM servico.os_foto
 WHERE idos = :idos
 ORDER BY tipo, dtacad, id
)sql"};

const std::string kTextoListarAssinaturas = fmt::format(
    R"sql(
SELECT a.id, {}, a.dtacad, {}, {}
  FROM servico.os_assinatura a
  JOIN servico.os o ON o.cod = a.idos AND o.codemp = :codemp
 WHERE a.idos = :idos
 ORDER BY a.tipo, a.id
 LIMIT {}
)sql",
    ListedTextSql("a.tipo"),
    ListedTextSql("a.nome_cliente"),
    ListedTextSql("a.nome_usuario"),
    kMaxListadosOS
);
const TSql kSqlListarAssinaturas{"os_foto.listar_assinaturas", kTextoListarAssinaturas};

constexpr TSql kSqlNovoUuid{"os_foto.uuid", R"sql(
SELECT CAST(gen_random_uuid() AS text)
)sql"};

// The file a signature of a kind holds now, replaced by the next save of that kind.
constexpr TSql kSqlAssinaturaAtual{"os_foto.salvar_assinatura.atual", R"sql(
SELECT caminho FROM servico.os_assinatura WHERE idos = :idos AND tipo = :tipo
)sql"};

// A second signature of a kind replaces the file, signer, size and time; the collecting user stays.
constexpr TSql kSqlSalvarAssinatura{"os_foto.salvar_assinatura", R"sql(
INSERT INTO servico.os_assinatura (idos, tipo, nome_cliente, idusuario, nome_usuario, caminho, tamanho)
VALUES (:idos, :tipo, :nome_cliente, NULLIF(CAST(:idusuario AS int), 0), :nome_usuario, :caminho, :tamanho)
ON CONFLICT (idos, tipo) DO UPDATE
   SET caminho = EXCLUDED.caminho, nome_cliente = EXCLUDED.nome_cliente, tamanho = EXCLUDED.tamanho, dtacad = now()
RETURNING id
)sql"};

// The file a second signature of a kind replaces, locked until the replacing row commits.
constexpr TSql kSqlAssinaturaSubstituida{"os_foto.salvar_assinatura.anterior", R"sql(
SELECT caminho FROM servico.os_assinatura WHERE idos = :idos AND tipo = :tipo FOR UPDATE
)sql"};

constexpr TSql kSqlAssinatura{"os_foto.obter_assinatura", R"sql(
SELECT a.caminho
  FROM servico.os_assinatura a
  JOIN servico.os o ON o.cod = a.idos AND o.codemp = :codemp
 WHERE a.idos = :idos AND a.tipo = :tipo
)sql"};

TStorageService& StorageOuRecusa() {
    TStorageService* storage = Storage();
    if (!storage) throw std::runtime_error(std::string(kStorageNaoInicializado));
    return *storage;
}

// Removes a stored file no row names any more (an undone save, a deleted or replaced row); "-" and empty paths
// name no file. A failure is logged, never raised: the rows are already what they should be.
void RemoverArquivo(TStorageService& storage, const std::string& tenant, const std::string& caminho) noexcept {
    if (caminho.empty() || caminho == "-") return;
    try {
        storage.Delete(tenant, caminho);
    } catch (const std::exception& e) {
        Logger().Warning(fmt::format("os_foto: arquivo não removido [{}]: {}", caminho, e.what()));
    }
}

// A thumbnail as base64; empty without storage or when the file cannot be loaded.
std::string MiniaturaOuVazia(TStorageService* storage, const std::string& tenant, const std::string& caminho) {
    if (!storage) return {};
    try {
        int64_t tamanho = 0;
        return storage->Load(tenant, caminho, tamanho);
    } catch (const std::exception&) {
        return {};
    }
}

// The stored file as base64; a failure is logged with its path and answered without it (the path shows how the
// server lays out its tenants' storage).
std::string CarregarArquivo(
    TStorageService& storage, const std::string& tenant, const std::string& caminho, int64_t& tamanho
) {
    try {
        return storage.Load(tenant, caminho, tamanho);
    } catch (const std::exception& e) {
        constexpr std::string_view kNaoEncontrado = "Storage: arquivo não encontrado";
        if (!std::string_view(e.what()).starts_with(kNaoEncontrado)) throw;
        Logger().Warning(fmt::format("os_foto: arquivo não carregado [{}]: {}", caminho, e.what()));
        TCommandBase::Refuse(kNaoEncontrado);
    }
}
}  // namespace

TStorageContext TCommandOSFoto::BuildCtx(int idos) const {
    return {TStorageService::EmpresaFromSchema(CurrentClientID()), "os", TStorageService::FormatRegistroId(idos)};
}

ordered_json TCommandOSFoto::ExigirOS(int idos, bool travar) {
    const TSqlParams chave{{"idos", idos}, {"codemp", CurrentCompanyID()}};
    if (travar && !QueryOne(kSqlTravarOSDaEmpresa, chave)) Refuse("OS não encontrada");
    std::optional<ordered_json> os = QueryOne(kSqlOSDaEmpresa, chave);
    if (!os) Refuse("OS não encontrada");
    return std::move(*os);
}

void TCommandOSFoto::ExigirVagaDeFoto(const ordered_json& os) {
    if (ReadInt64(os, "fotos") >= kMaxListadosOS) Refuse(fmt::format("OS excede o máximo de {} fotos", kMaxListadosOS));
}

TServerResponse TCommandOSFoto::ProcessListar(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    if (idos < 1) return Fail(std::string(kIdosObrigatorio));
    ordered_json fotos =
        ExecuteQuery(kSqlListar, {{"codemp", CurrentCompanyID()}, {"idos", idos}, {"tipo", ReadText(params, "tipo")}});
    const size_t n = fotos.size();
    return Ok(fmt::format("{} foto(s)", n), {{"fotos", std::move(fotos)}});
}

TServerResponse TCommandOSFoto::ProcessObter(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    TStorageService* storage = Storage();
    if (!storage) return Fail(std::string(kStorageNaoInicializado));
    const std::optional<ordered_json> foto = QueryOne(kSqlFoto, {{"id", id}, {"codemp", CurrentCompanyID()}});
    if (!foto) return Fail("Foto não encontrada");
    const std::string versao = ReadText(params, "versao", "thumb");
    int64_t tamanho = 0;
    std::string dados = CarregarArquivo(
        *storage, CurrentTenant(), ReadText(*foto, versao == "hd" ? "caminho_hd" : "caminho_thumb"), tamanho
    );
    return Ok(
        "",
        {{"id", id},
         {"versao", versao},
         {"mime_type", ReadText(*foto, "mime_type")},
         {"tamanho", tamanho},
         {"dados", std::move(dados)}}
    );
}

ordered_json TCommandOSFoto::GravarFoto(int idos, const ordered_json& params) {
    TStorageService& storage = StorageOuRecusa();
    const TStorageContext ctx = BuildCtx(idos);
    const std::string tenant = CurrentTenant();
    // The files first, under a UUID no row holds yet; the row only once both are stored, in a transaction that
    // also counts the order's photos. Whatever does not commit takes its files with it.
    const std::string uuid = ValueText(ExecuteScalar(kSqlNovoUuid));
    std::string hd, thumb;
    try {
        int64_t tamanhoHd = 0, tamanhoThumb = 0;
        hd = storage.Save(tenant, ctx, "hd", "webp", uuid, ReadText(params, "hd_dados"), tamanhoHd);
        thumb = storage.Save(tenant, ctx, "thumb", "webp", uuid, ReadText(params, "thumb_dados"), tamanhoThumb);
        const int id = InTransaction([&](TTransaction& tx) {
            ExigirVagaDeFoto(ExigirOS(idos, true));
            const std::optional<ordered_json> row = tx.QueryOne(
                kSqlInserirFoto,
                {{"idos", idos},
                 {"categoria", ReadText(params, "categoria", kTextoLivre, "geral")},
                 {"tipo", ReadText(params, "tipo", kTextoLivre, "geral")},
                 {"idetapa", ReadInt(params, "idetapa")},
                 {"idusuario", CurrentUserID()},  // the author is the session's user, whatever the request names
                 {"nome_usuario", TWorkflowEngine::NomeDoUsuario(*this, CurrentUserID())},
                 {"obs", ReadText(params, "obs", kTextoLivre)},
                 {"latitude", Coordenada(params, "latitude", 90)},
                 {"longitude", Coordenada(params, "longitude", 180)},
                 {"mime_type", std::string(kMimeWebp)},
                 {"largura", ReadInt(params, "largura")},
                 {"altura", ReadInt(params, "altura")},
                 {"tamanho_original", ReadInt(params, "tamanho_original")},
                 {"sha256_original", ReadText(params, "sha256_original", ReadText(params, "sha256"))},
                 {"caminho_hd", hd},
                 {"caminho_thumb", thumb},
                 {"tamanho_hd", tamanhoHd},
                 {"tamanho_thumb", tamanhoThumb},
                 {"sha256_hd", ReadText(params, "sha256_hd")},
                 {"sha256_thumb", ReadText(params, "sha256_thumb")},
                 {"uuid", uuid}}
            );
            const int novo = row ? ReadInt(*row, "id") : 0;
            if (novo < 1) throw std::runtime_error("INSERT não retornou id");
            return novo;
        });
        return {
            {"id", id},
            {"uuid", uuid},
            {"caminho_thumb", thumb},
            {"caminho_hd", hd},
            {"tamanho_hd", tamanhoHd},
            {"tamanho_thumb", tamanhoThumb},
        };
    } catch (...) {
        for (const std::string& caminho : {hd, thumb}) RemoverArquivo(storage, tenant, caminho);
        throw;
    }
}

TServerResponse TCommandOSFoto::ProcessSalvar(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    if (idos < 1 || ReadText(params, "hd_dados").empty() || ReadText(params, "thumb_dados").empty())
        return Fail("idos, hd_dados e thumb_dados são obrigatórios");
    (void)Coordenada(params, "latitude", 90);  // refused before the storage or the database is touched
    (void)Coordenada(params, "longitude", 180);
    (void)ReadId(params, "idusuario");
    // Both files are stored as WebP and served with the row's type: a client's other type is never kept.
    if (ReadText(params, "mime_type", std::string(kMimeWebp)) != kMimeWebp)
        return Fail("mime_type não permitido: a foto é gravada como image/webp");
    if (TamanhoDecodificado(ReadText(params, "thumb_dados")) > kMaxBytesMiniatura)
        return Fail(fmt::format("thumb_dados excede o máximo de {} KiB", kMaxBytesMiniatura >> 10));
    if (!Storage()) return Fail(std::string(kStorageNaoInicializado));
    ExigirVagaDeFoto(ExigirOS(idos));  // a full order is refused before its files are written
    RequireReachable(TCompanyRef::WorkflowEtapa, ReadReferenceId(params, "idetapa"));
    return Ok("Foto salva com sucesso", GravarFoto(idos, params));
}

TServerResponse TCommandOSFoto::ProcessExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    // The delete commits on its own before any file goes: a file is never removed while a row still names it.
    const ordered_json excluidas = ExecuteQuery(kSqlExcluirFoto, {{"id", id}, {"codemp", CurrentCompanyID()}});
    if (excluidas.empty() && QueryOne(kSqlFotoAlheia, {{"id", id}})) return Fail("Foto não encontrada");
    if (TStorageService* storage = Storage())
        for (const ordered_json& foto : excluidas)
            for (const char* coluna : {"caminho_hd", "caminho_thumb", "caminho_original"})
                RemoverArquivo(*storage, CurrentTenant(), ReadText(foto, coluna));
    // The answer is a success also without a row (a retried delete); the data says how many were removed.
    return Ok("Foto excluída", {{"removidos", excluidas.size()}});
}

TServerResponse TCommandOSFoto::ProcessHistorico(const ordered_json& params) {
    const std::string serie = ReadText(params, "eqp_serieplc");
    if (serie.empty()) return Fail("eqp_serieplc obrigatório");
    TStorageService* storage = Storage();
    ordered_json historico =
        ExecuteQuery(kSqlHistoricoOS, {{"serie", serie}, {"empresas", CompanyGroupParam(CurrentCompanyID())}});
    size_t miniaturas = 0;  // base64 answered so far
    for (ordered_json& os : historico) {
        ordered_json fotos = ExecuteQuery(kSqlHistoricoFotos, {{"idos", ReadInt(os, "idos")}});
        for (ordered_json& foto : fotos) {
            std::string thumb;
            if (ReadInt64(foto, "tamanho_thumb") <= kMaxBytesMiniatura && miniaturas < kMiniaturasPorHistorico) {
                thumb = MiniaturaOuVazia(storage, CurrentTenant(), ReadText(foto, "caminho_thumb"));
                // The recorded size may be missing or wrong on older rows: the file read decides.
                if (TamanhoDecodificado(thumb) > kMaxBytesMiniatura ||
                    miniaturas + thumb.size() > kMiniaturasPorHistorico)
                    thumb.clear();
            }
            miniaturas += thumb.size();
            TRowBudgetScope::Hold(thumb.size());  // a long history of photos must not gather without bound
            foto.erase("caminho_thumb");
            foto.erase("tamanho_thumb");
            foto["thumb_dados"] = std::move(thumb);
        }
        os["fotos"] = std::move(fotos);
    }
    return Ok("", {{"serial", serie}, {"historico", std::move(historico)}});
}

TServerResponse TCommandOSFoto::ProcessListarAssinaturas(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    if (idos < 1) return Fail(std::string(kIdosObrigatorio));
    return Ok(
        "", {{"assinaturas", ExecuteQuery(kSqlListarAssinaturas, {{"codemp", CurrentCompanyID()}, {"idos", idos}})}}
    );
}

namespace {
// The kind of a signature names it among the order's ("cliente", "tecnico", ...): a short word of letters, digits,
// "_" and "-", so what a client shows and files under it is never other text.
bool TipoAssinaturaValido(std::string_view tipo) {
    if (tipo.size() > 40) return false;
    for (const char c : tipo)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}
}  // namespace

TServerResponse TCommandOSFoto::ProcessSalvarAssinatura(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    const std::string tipo = ReadText(params, "tipo", kTextoLivre);
    const std::string dados = ReadText(params, "dados");
    if (idos < 1 || tipo.empty() || dados.empty()) return Fail("idos, tipo e dados obrigatórios");
    if (!TipoAssinaturaValido(tipo)) return Fail("Valor inválido em \"tipo\"");
    // Refused before the file is stored.
    (void)ReadId(params, "idusuario");
    const std::string nomeCliente = ReadText(params, "nome_cliente", kTextoLivre);
    // Who collected it is the session's user, never a user or name the request brings.
    const int idUsuario = CurrentUserID();
    const std::string nomeUsuario = TWorkflowEngine::NomeDoUsuario(*this, idUsuario);
    TStorageService* storage = Storage();
    if (!storage) return Fail(std::string(kStorageNaoInicializado));
    (void)ExigirOS(idos);
    const std::string uuid = ValueText(ExecuteScalar(kSqlNovoUuid));
    int64_t tamanho = 0;
    const std::string tenant = CurrentTenant();
    const std::string caminho = storage->Save(tenant, BuildCtx(idos), "assinatura", "png", uuid, dados, tamanho);
    // The row follows its new file in a transaction under the order's lock; the file it replaces goes only after
    // the commit, and the new one goes if the row does not commit.
    int64_t id = 0;
    std::string anterior;
    try {
        id = InTransaction([&](TTransaction& tx) {
            const ordered_json os = ExigirOS(idos, true);
            const std::optional<ordered_json> atual =
                tx.QueryOne(kSqlAssinaturaAtual, {{"idos", idos}, {"tipo", tipo}});
            if (!atual && ReadInt64(os, "assinaturas") >= kMaxListadosOS)
                Refuse(fmt::format("OS excede o máximo de {} assinaturas", kMaxListadosOS));
            anterior = atual ? ReadText(*atual, "caminho") : std::string();
            return ValueInt64(tx.ScalarJson(
                kSqlSalvarAssinatura,
                {{"idos", idos},
                 {"tipo", tipo},
                 {"nome_cliente", nomeCliente},
                 {"idusuario", idUsuario},
                 {"nome_usuario", nomeUsuario},
                 {"caminho", caminho},
                 {"tamanho", tamanho}}
            ));
        });
    } catch (...) {
        RemoverArquivo(*storage, tenant, caminho);
        throw;
    }
    if (anterior != caminho) RemoverArquivo(*storage, tenant, anterior);
    return Ok("Assinatura salva", {{"id", id}});
}

TServerResponse TCommandOSFoto::ProcessObterAssinatura(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    const std::string tipo = ReadText(params, "tipo");
    if (idos < 1 || tipo.empty()) return Fail("idos e tipo obrigatórios");
    TStorageService* storage = Storage();
    if (!storage) return Fail(std::string(kStorageNaoInicializado));
    const std::optional<ordered_json> row =
        QueryOne(kSqlAssinatura, {{"codemp", CurrentCompanyID()}, {"idos", idos}, {"tipo", tipo}});
    if (!row) return Fail("Assinatura não encontrada");
    int64_t tamanho = 0;
    std::string base64 = CarregarArquivo(*storage, CurrentTenant(), ReadText(*row, "caminho"), tamanho);
    return Ok("", {{"tipo", tipo}, {"tamanho", tamanho}, {"dados", std::move(base64)}});
}

TServerResponse TCommandOSFoto::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debug("TCommandOSFoto.Execute: " + std::string(command));
    using F = TCommandOSFoto;
    static constexpr TAction<F> kActions[] = {
        {"os_foto.listar", &F::ProcessListar, "os_foto.listar: "},
        {"os_foto.obter", &F::ProcessObter, "os_foto.obter: "},
        {"os_foto.salvar", &F::ProcessSalvar, "os_foto.salvar: "},
        {"os_foto.excluir", &F::ProcessExcluir, "os_foto.excluir: "},
        {"os_foto.historico", &F::ProcessHistorico, "os_foto.historico: "},
        {"os_foto.listar_assinaturas", &F::ProcessListarAssinaturas, "os_foto.listar_assinaturas: "},
        {"os_foto.salvar_assinatura", &F::ProcessSalvarAssinatura, "os_foto.salvar_assinatura: "},
        {"os_foto.obter_assinatura", &F::ProcessObterAssinatura, "os_foto.obter_assinatura: "},
    };
    return Dispatch(kActions, command, params);
}
