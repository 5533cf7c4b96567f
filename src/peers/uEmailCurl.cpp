/*
 * Sends one mail by running the curl program as a child process. EnviarViaCurl checks the envelope
 * addresses, writes the message and the credentials to two temporary files, and passes their paths
 * through ArgumentosCurl to Executar, which spawns curl and collects its output and exit code. The
 * guards that own the files are local to that call, so the files outlast the child and are removed
 * on return or on an exception. The text helpers for UTF-8 cutting, header values and HTML keep no
 * state.
 */
#include "peers/uEmailCurl.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/uSensitiveNames.hpp"
#include "core/uplatform.hpp"
#include "core/userverconfig.hpp"
#include "peers/uPeerGate.hpp"

extern char** environ;

namespace {
// The error number is a parameter because posix_spawn returns its error instead of setting errno.
std::runtime_error SystemError(std::string_view what, int err) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(err));
}

// A temporary file created exclusively with mode 0600 under a random name; removed when the guard ends.
class TArquivoTemporario {
public:
    TArquivoTemporario(std::string_view nome, std::string_view sufixo) {
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        if (ec) dir = "/tmp";
        std::string modelo = (dir / (std::string(nome) + "XXXXXX" + std::string(sufixo))).string();
        // mkstemps replaces the six X's in place and needs the suffix length to find them. FPath
        // is set only after success, so it holds the real name of a file that exists.
        const int fd = mkstemps(modelo.data(), static_cast<int>(sufixo.size()));
        if (fd < 0) throw SystemError("Não foi possível criar arquivo temporário", errno);
        FPath = std::move(modelo);
        FFd = fd;
    }
    ~TArquivoTemporario() {
        // The descriptor is still open here only when Escrever was not called or failed while
        // writing.
        if (FFd >= 0) ::close(FFd);
        if (!FPath.empty()) ::unlink(FPath.c_str());
    }
    TArquivoTemporario(const TArquivoTemporario&) = delete;
    TArquivoTemporario& operator=(const TArquivoTemporario&) = delete;

    void Escrever(std::string_view data) {
        // write may take fewer bytes than offered, so the rest is offered again. An interrupted
        // call is simply repeated.
        while (!data.empty()) {
            const ssize_t n = ::write(FFd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw SystemError("Não foi possível gravar arquivo temporário", errno);
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        // A delayed write error can surface at close, so its result counts. FFd becomes -1 either
        // way, or the destructor would close a number that another thread may have been given
        // since. The file takes one Escrever call, as the descriptor is gone afterwards.
        if (::close(FFd) != 0) {
            FFd = -1;
            throw SystemError("Não foi possível gravar arquivo temporário", errno);
        }
        FFd = -1;
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
    int FFd = -1;
};

// curl's configuration syntax: a double-quoted value with backslash and double quote escaped.
std::string ValorConfigCurl(std::string_view value) {
    // For example, a"b\c comes out as "a\"b\\c", with the outer quotes included.
    std::string out = "\"";
    for (const char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        // A line break would end the value and start another option.
        if (c == '\n' || c == '\r') continue;
        out += c;
    }
    return out + '"';
}

// Owns the list of descriptor changes for the child. It cannot be copied, so the list is destroyed
// exactly once.
class TSpawnActions {
public:
    TSpawnActions() { posix_spawn_file_actions_init(&FActions); }
    ~TSpawnActions() { posix_spawn_file_actions_destroy(&FActions); }
    TSpawnActions(const TSpawnActions&) = delete;
    TSpawnActions& operator=(const TSpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &FActions; }

private:
    posix_spawn_file_actions_t FActions;
};

// The child starts with no signal held back: the server's threads hold its stop signals back (the main thread
// takes them), and a mask is inherited across exec.
class TSpawnAttr {
public:
    TSpawnAttr() {
        posix_spawnattr_init(&FAttr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&FAttr, &none);
        posix_spawnattr_setflags(&FAttr, POSIX_SPAWN_SETSIGMASK);
    }
    ~TSpawnAttr() { posix_spawnattr_destroy(&FAttr); }
    TSpawnAttr(const TSpawnAttr&) = delete;
    TSpawnAttr& operator=(const TSpawnAttr&) = delete;
    posix_spawnattr_t* Get() { return &FAttr; }

private:
    posix_spawnattr_t FAttr;
};

struct TFd {
    int Fd = -1;
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
    // Closes ahead of the destructor. The -1 keeps the destructor from closing the same number
    // again.
    void Close() {
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
    }
};

// Runs the program with these arguments, its output and error into one pipe read to the end.
TResultadoCurl Executar(const std::string& programa, const std::vector<std::string>& args) {
    int fds[2];
    // With O_CLOEXEC neither pipe end passes to a program started at the same time by another
    // thread. A stray copy of the write end there would keep the read loop below from seeing the
    // end. The copies made by dup2 do not carry the flag, so curl keeps its output.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SystemError("Não foi possível executar curl", errno);
    TFd leitura{fds[0]}, escrita{fds[1]};

    TSpawnActions actions;
    // curl gets an empty standard input, so it cannot wait on the server's own.
    posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.Get(), escrita.Fd, 1);
    posix_spawn_file_actions_adddup2(actions.Get(), escrita.Fd, 2);

    // The pointers borrow from programa and args, which outlive the spawn. The list must end with
    // a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(programa.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // A name with a slash, such as /usr/bin/curl, is run as that path; a bare curl is searched for
    // in PATH.
    const bool caminho = programa.find('/') != std::string::npos;
    TSpawnAttr attr;
    const int rc = caminho ? posix_spawn(&pid, programa.c_str(), actions.Get(), attr.Get(), argv.data(), environ)
                           : posix_spawnp(&pid, programa.c_str(), actions.Get(), attr.Get(), argv.data(), environ);
    // The parent's write end must be closed before reading, otherwise the pipe never reports its
    // end and the loop below hangs.
    escrita.Close();
    if (rc != 0) throw SystemError("Não foi possível executar " + programa, rc);
    MarkPeerReached();  // the mail may leave from here on

    std::string saida;
    char buf[4096];
    // The output is drained before waitpid: a child that filled the pipe with nobody reading would
    // block and never exit.
    for (;;) {
        const ssize_t n = ::read(leitura.Fd, buf, sizeof buf);
        if (n > 0) {
            saida.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    TResultadoCurl r;
    // An exit code of 67 stays 67; a child killed by signal 9 gives 128 + 9 = 137.
    r.Codigo = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    r.Saida = TrimCopy(saida);
    return r;
}
}  // namespace

std::string CortarUtf8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // text[n] is the first byte left out, and it exists because the text is longer than maxBytes.
    // While it is a continuation byte (10xxxxxx) the cut moves back. "ação" cut at 2 bytes would
    // split the two-byte "ç", so n drops to 1 and "a" remains.
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text.substr(0, n));
}

std::string LimparCabecalho(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes from 0x80 up stay, so UTF-8 text passes unchanged. Dropped bytes leave no blank
        // behind: "a", CR, LF, "b" becomes "ab".
        if (b >= 0x20 && b != 0x7F) out += c;
    }
    return out;
}

bool EnderecoEnvelopeValido(std::string_view endereco) {
    constexpr size_t kMaxEndereco = 254;
    if (endereco.empty() || endereco.size() > kMaxEndereco) return false;
    constexpr std::string_view kProibidos = "<>\"(),;:\\[]";
    for (const char c : endereco) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || kProibidos.find(c) != std::string_view::npos) return false;
    }
    const size_t arroba = endereco.find('@');
    // "a@b" passes; "@b", "a@" and "a@b@c" do not.
    return arroba != std::string_view::npos && arroba > 0 && arroba + 1 < endereco.size() &&
           endereco.find('@', arroba + 1) == std::string_view::npos;
}

std::string EscaparHtml(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Both kinds of quote are escaped, so the result also fits inside an attribute value. One
        // pass over the input means an inserted "&" is not escaped again.
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string EnderecoSmtp(const TConfigSMTP& smtp) {
    if (smtp.Porta == 465) return "smtps://" + smtp.Host + ":465";
    // The connection starts in plain text on these ports; --ssl-reqd in ArgumentosCurl makes curl
    // stop if it cannot switch to TLS.
    return "smtp://" + smtp.Host + ":" + std::to_string(smtp.Porta);
}

std::vector<std::string> ArgumentosCurl(
    const TConfigSMTP& smtp,
    std::string_view destinatario,
    const std::string& arquivoConfig,
    const std::string& arquivoMensagem
) {
    const TServerConfig& cfg = ServerConfig();
    // User name and password are passed only through the --config file, because a process's
    // arguments can be listed by other local users. --silent drops the progress meter and
    // --show-error keeps the error text, so the captured output stays readable.
    return {
        "--url",
        EnderecoSmtp(smtp),
        "--config",
        arquivoConfig,
        "--mail-from",
        smtp.RemetEmail,
        "--mail-rcpt",
        std::string(destinatario),
        "--upload-file",
        arquivoMensagem,
        "--ssl-reqd",
        "--silent",
        "--show-error",
        "--connect-timeout",
        std::to_string(cfg.EmailConnectTimeout),
        "--max-time",
        std::to_string(cfg.EmailMaxTime),
    };
}

TResultadoCurl EnviarViaCurl(
    const TConfigSMTP& smtp,
    std::string_view destinatario,
    std::string_view mensagem,
    std::string_view prefixo,
    std::string_view stamp
) {
    if (!EnderecoEnvelopeValido(destinatario)) throw std::runtime_error("Endereço de email do destinatário inválido");
    if (!smtp.RemetEmail.empty() && !EnderecoEnvelopeValido(smtp.RemetEmail))
        throw std::runtime_error("Endereço de email do remetente inválido");
    TArquivoTemporario arquivoMensagem(std::string(prefixo) + std::string(stamp) + "_", ".eml");
    // Escrever closes the file, so curl, which opens it by path, finds the whole message.
    arquivoMensagem.Escrever(mensagem);
    TArquivoTemporario arquivoConfig("tarlixpix_cfg_", ".conf");
    arquivoConfig.Escrever("user = " + ValorConfigCurl(smtp.Usuario + ":" + smtp.Senha) + "\n");
    TResultadoCurl r = Executar(
        ServerConfig().EmailCurlPath, ArgumentosCurl(smtp, destinatario, arquivoConfig.Path(), arquivoMensagem.Path())
    );
    // What the mail server said is logged and answered: never with the password it was given back.
    const std::string segredos[] = {smtp.Senha};
    r.Saida = WithoutSecrets(r.Saida, segredos);
    // A non-zero exit code raises nothing: it comes back in Codigo for the caller to judge.
    return r;
}
