#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "auditoria": the audit trail of a company and its approval register; RegistrarComando is the hook the
// router runs after every other command.
class TCommandAuditoria : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // Records a write command of a company session. Never raises and never touches the response; response may be
    // null.
    void RegistrarComando(
        std::string_view command, const ordered_json& params, const TServerResponse* response
    ) noexcept;

    // The recording rules; none of them touches the database.
    static bool IsRecorded(std::string_view command);
    static bool IsSensitive(std::string_view name);
    // A copy with every sensitive key's value replaced by "[PROTEGIDO]", at every depth; anything but an object
    // gives an empty object.
    static ordered_json SanitizeObject(const ordered_json& obj);
    static std::string DetectAction(std::string_view command);
    static std::string DetectOrigin(std::string_view command, const ordered_json& params);
    static int64_t DetectEntityId(const ordered_json& params);
    // One-way digest of a session token (lower-case hex SHA-256); empty for an empty token.
    static std::string SessionDigest(std::string_view token);

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessResumo(const ordered_json& params);
    TServerResponse ProcessTimeline(const ordered_json& params);
    TServerResponse ProcessAprovacaoListar(const ordered_json& params);
    TServerResponse ProcessAprovacaoSolicitar(const ordered_json& params);
    TServerResponse ProcessAprovacaoDecidir(const ordered_json& params);

    void Record(std::string_view command, const ordered_json& params, const TServerResponse* response);
};
