/*
 * Decides whether a protocol or an event found in an authority's reply can be taken as belonging
 * to one record. One half looks a protocol up across the tenant's tables: a first check outside
 * the storing transaction reports through the contract, and a second one, inside that transaction
 * and under a lock, throws. The other half reads an event's type, key and author from JSON members
 * or embedded XML and compares them with the expected ones. The search of a listed event joins
 * both halves. Refusals travel as text throughout, an empty string meaning there is nothing to
 * object to.
 */
#include "commands/fiscal/uFiscalProtocolo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalXmlLeitor.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Every place the tenant keeps a protocol, whatever the company (the authority's numbers are unique), each labelled
// with its record and event; the voidings' table exists only once a voiding was made, so it joins when it does.
// The lookups match the expression indexes of the schema migrations.
constexpr std::string_view kSqlProtocoloDocumentos = R"sql(
SELECT registro, evento, id FROM (
    SELECT 0 AS registro, 0 AS evento, CAST(id AS bigint) AS id FROM nfe.nfe WHERE TRIM(nprot) = CAST(:nprot AS text)
    UNION ALL
    SELECT 0, 1, id FROM nfe.nfe WHERE TRIM(nprot_cancelamento) = CAST(:nprot AS text)
    UNION ALL
    SELECT 1, 0, id FROM cte.cte WHERE TRIM(protocolo_autorizacao) = CAST(:nprot AS text)
    UNION ALL
    SELECT 1, 1, id FROM cte.cte WHERE TRIM(protocolo_cancelamento) = CAST(:nprot AS text)
    UNION ALL
    SELECT 2, 0, id FROM mdfe.mdfe WHERE TRIM(protocolo) = CAST(:nprot AS text) OR TRIM(nprot) = CAST(:nprot AS text)
    UNION ALL
    SELECT 2, 1, id FROM mdfe.mdfe WHERE TRIM(protocolo_cancelamento) = CAST(:nprot AS text)
    UNION ALL
    SELECT 2, 2, id FROM mdfe.mdfe WHERE TRIM(protocolo_encerramento) = CAST(:nprot AS text)
    UNION ALL
    SELECT 3, 3, id FROM nfe.cce WHERE TRIM(nprot) = CAST(:nprot AS text)
    UNION ALL
    SELECT 5, 3, id FROM cte.cce WHERE TRIM(nprot) = CAST(:nprot AS text)
    UNION ALL
    SELECT 6, 5, id FROM nfe.manifestacoes_enviadas WHERE TRIM(protocolo) = CAST(:nprot AS text))sql";
// Kept as a separate piece because PostgreSQL resolves table names when it parses a statement:
// naming a table that does not exist would fail the whole lookup. It opens with UNION ALL, so it
// fits only between the documents' part and the closing part.
constexpr std::string_view kSqlProtocoloInutilizacoes = R"sql(
    UNION ALL
    SELECT 4, 4, id FROM nfe.inutilizacao WHERE TRIM(nprot) = CAST(:nprot AS text))sql";
// Leaves out the asking record's own row. With qualquer false only the same event is left out, so
// NF-e 7 asking for its cancellation still finds the protocol on its own authorization; with
// qualquer true neither row counts. A row of the same record sorts first, so the one row returned
// names it in preference to a stranger's.
constexpr std::string_view kSqlProtocoloOutro = R"sql(
) p
 WHERE NOT (registro = CAST(:registro AS integer) AND id = CAST(:id AS bigint)
            AND (evento = CAST(:evento AS integer) OR CAST(:qualquer AS boolean)))
 ORDER BY registro = CAST(:registro AS integer) AND id = CAST(:id AS bigint) DESC, registro, evento, id
 LIMIT 1
)sql";
// Both strings must stay above the TSql objects built from them: objects of one source file are
// initialised in the order they are defined.
const std::string kSqlProtocoloSemInutilizacao = std::string(kSqlProtocoloDocumentos) + std::string(kSqlProtocoloOutro);
const std::string kSqlProtocoloComInutilizacao =
    std::string(kSqlProtocoloDocumentos) + std::string(kSqlProtocoloInutilizacoes) + std::string(kSqlProtocoloOutro);
const TSql kSqlProtocoloDeOutro{"fiscal.protocolo.de_outro", kSqlProtocoloSemInutilizacao};
const TSql kSqlProtocoloDeOutroOuInutilizacao{
    "fiscal.protocolo.de_outro_ou_inutilizacao", kSqlProtocoloComInutilizacao};
// to_regclass gives NULL for a name that does not exist instead of raising an error, which inside
// a transaction would abort it.
constexpr TSql kSqlHaInutilizacoes{"fiscal.protocolo.ha_inutilizacoes", R"sql(
SELECT to_regclass('nfe.inutilizacao') IS NOT NULL AS existe
)sql"};
// One store of a given protocol at a time, whatever the record: the second finds the first's row.
constexpr TSql kSqlTravarProtocolo{"fiscal.protocolo.travar", R"sql(
SELECT pg_advisory_xact_lock(hashtext('fiscal.protocolo'), hashtext(CAST(:nprot AS text)))
)sql"};

// "na autorização de uma NF-e", "no cancelamento deste CT-e", "numa CC-e de NF-e", ...
std::string DescreverDonoProtocolo(int registro, int evento, bool mesmo) {
    // The registro and evento literals in the SQL above must equal the fr and fp enum values, as
    // the row's numbers are compared with them here. These four records keep a single protocol, so
    // evento and mesmo do not change their wording.
    if (registro == frCCeNFe) return "numa CC-e de NF-e";
    if (registro == frCCeCTe) return "numa CC-e de CT-e";
    if (registro == frInutilizacao) return "numa inutilização de números";
    if (registro == frManifestacao) return "numa manifestação do destinatário";
    const char* documento = registro == frNFe ? "NF-e" : registro == frCTe ? "CT-e" : "MDF-e";
    const bool feminino = registro == frNFe;
    const char* deQual = mesmo ? (feminino ? "desta" : "deste") : (feminino ? "de uma" : "de um");
    // Anything other than a cancellation or a closing reads as the authorization.
    const char* qualEvento = evento == fpCancelamento   ? "no cancelamento"
                             : evento == fpEncerramento ? "no encerramento"
                                                        : "na autorização";
    return fmt::format("{} {} {}", qualEvento, deQual, documento);
}

// Binds the values for either lookup. qualquer widens the exclusion from one event of the owner to
// all of its events.
TSqlParams ParametrosDoDono(const std::string& protocolo, const TFiscalDonoProtocolo& dono, bool qualquer) {
    return {
        {"nprot", protocolo},
        {"registro", static_cast<int>(dono.Registro)},
        {"evento", static_cast<int>(dono.Evento)},
        {"id", static_cast<long long>(dono.Id)},
        {"qualquer", qualquer}};
}

// No row means nobody else holds the protocol. A row with the owner's own registro and id is the
// same document under another event, which turns "de uma NF-e" into "desta NF-e".
std::string DescreverLinha(const std::optional<ordered_json>& row, const TFiscalDonoProtocolo& dono) {
    if (!row) return {};
    const int registro = TCommandBase::ReadInt(*row, "registro");
    return DescreverDonoProtocolo(
        registro,
        TCommandBase::ReadInt(*row, "evento"),
        registro == dono.Registro && TCommandBase::ReadInt64(*row, "id") == dono.Id
    );
}

const TSql& SqlDoProtocolo(bool haInutilizacoes) {
    return haInutilizacoes ? kSqlProtocoloDeOutroOuInutilizacao : kSqlProtocoloDeOutro;
}
}  // namespace

// A blank protocol returns empty without touching the database. No lock is taken, so the answer
// may be outdated by the time the protocol is stored; FiscalGuardarProtocoloProprio repeats the
// check for that reason. dono.Consulta chooses whether the owner's other events count as another
// holder.
std::string FiscalProtocoloDeOutro(TCommandBase& cmd, std::string_view protocolo, const TFiscalDonoProtocolo& dono) {
    const std::string nprot = TrimCopy(protocolo);
    if (nprot.empty()) return {};
    const std::optional<ordered_json> ha = cmd.QueryOne(kSqlHaInutilizacoes);
    return DescreverLinha(
        cmd.QueryOne(
            SqlDoProtocolo(ha && TCommandBase::ReadBool(*ha, "existe")), ParametrosDoDono(nprot, dono, dono.Consulta)
        ),
        dono
    );
}

// Breaks the contract instead of throwing, so the caller goes on to its own handling of an
// unconfirmed reply. In FiscalInutilizar that means the numbers stay reserved.
void FiscalExigirProtocoloProprio(
    TCommandBase& cmd, TFiscalContrato& contrato, std::string_view protocolo, const TFiscalDonoProtocolo& dono
) {
    try {
        if (const std::string outro = FiscalProtocoloDeOutro(cmd, protocolo, dono); !outro.empty())
            contrato.Quebrar("nProt: protocolo já registrado " + outro);
    } catch (const std::exception& e) {
        // Unchecked, the reply is not taken: the document waits rather than record a protocol that may be another's.
        contrato.Quebrar(std::string("nProt não verificado: ") + e.what());
    }
}

// The check for use inside the transaction that stores the protocol. It passes qualquer as true,
// so a protocol already held by any event of the owner itself is not reported.
std::string FiscalProtocoloDeOutroNa(TTransaction& tx, std::string_view protocolo, const TFiscalDonoProtocolo& dono) {
    const std::string nprot = TrimCopy(protocolo);
    if (nprot.empty()) return {};
    // The lock must come before the lookup. It lasts until the transaction ends, so a second store
    // of the same protocol waits here and, once the first commits, can find its row; looking first
    // would let both see the protocol as free.
    tx.Query(kSqlTravarProtocolo, {{"nprot", nprot}});
    const std::optional<ordered_json> ha = tx.QueryOne(kSqlHaInutilizacoes);
    return DescreverLinha(
        tx.QueryOne(SqlDoProtocolo(ha && TCommandBase::ReadBool(*ha, "existe")), ParametrosDoDono(nprot, dono, true)),
        dono
    );
}

// Call it in the transaction that writes the protocol. The exception is meant to leave the
// caller's transaction body, so the write does not go through; FiscalInutilizar logs it and keeps
// the claim waiting.
void FiscalGuardarProtocoloProprio(TTransaction& tx, std::string_view protocolo, const TFiscalDonoProtocolo& dono) {
    if (const std::string outro = FiscalProtocoloDeOutroNa(tx, protocolo, dono); !outro.empty())
        throw std::runtime_error(fmt::format("protocolo {} já registrado {}", TrimCopy(protocolo), outro));
}

// A missing, null or non-text member reads as empty, so a protocol or key written as a JSON number
// counts as not given.
std::string FiscalTextoDoEvento(const ordered_json& evento, std::string_view key) {
    const auto it = evento.find(key);
    return it != evento.end() && it->is_string() ? TrimCopy(it->get_ref<const std::string&>()) : std::string();
}

// -1 lies outside the accepted 0 to 999999, so a missing or unreadable code cannot be mistaken for
// a real 0.
int64_t FiscalCodigoDoEvento(const ordered_json& evento, std::string_view key) {
    const auto it = evento.find(key);
    if (it == evento.end()) return -1;
    return FiscalInteiroNaFaixa(*it, 0, 999999).value_or(-1);
}

std::string FiscalDigitos(std::string_view texto) {
    std::string out;
    for (const char c : texto)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// Finds the one event block in the XML and takes its type, author and key. Blocos is filled in
// even when Erro is set, so the caller can tell a text with no event (0) from one with several.
TFiscalEventoAssinado FiscalEventoAssinado(const TFiscalXml& x) {
    TFiscalEventoAssinado ev;
    // The authority's reply blocks, one name per family.
    std::vector<size_t> respostas;
    // The reply blocks carry an infEvento of their own, which describes the answer and not the
    // signed event. Elements lie in document order and Fim is the index just past an element's
    // last descendant: with a retEvento at 20 whose Fim is 30, an infEvento at 21 is left out.
    for (const std::string_view nome : {"retEvento", "retEventoCTe", "retEventoMDFe"})
        for (const size_t r : FiscalXmlElementos(x, nome)) respostas.push_back(r);
    std::vector<size_t> blocos;
    for (const size_t b : FiscalXmlElementos(x, "infEvento")) {
        const bool daResposta =
            std::any_of(respostas.begin(), respostas.end(), [&](size_t r) { return b > r && b < x.Elementos[r].Fim; });
        if (!daResposta) blocos.push_back(b);
    }
    for (const size_t b : FiscalXmlElementos(x, "resEvento")) blocos.push_back(b);
    ev.Blocos = blocos.size();
    // With two or more blocks nothing tells which one the reply is about, so none is chosen.
    if (blocos.size() != 1) {
        ev.Erro = "XML sem um único evento assinado";
        return ev;
    }
    const size_t b = blocos.front(), fim = x.Elementos[b].Fim;
    ev.Tipo = TrimCopy(FiscalXmlTexto(x, "tpEvento", b + 1, fim));
    // The author is the block's own CNPJ or CPF: one inside detEvento names someone else (a transporter, a party).
    std::string cnpj, cpf;
    // Jumping to Fim moves from one direct child to the next: a detEvento at 9 with Fim 15 is
    // followed by 15, and its inner CNPJ is not visited.
    for (size_t j = b + 1; j < fim; j = x.Elementos[j].Fim) {
        if (x.Elementos[j].Nome == "CNPJ" && cnpj.empty()) cnpj = FiscalDigitos(x.Elementos[j].Texto);
        if (x.Elementos[j].Nome == "CPF" && cpf.empty()) cpf = FiscalDigitos(x.Elementos[j].Texto);
    }
    ev.Autor = cnpj.empty() ? cpf : cnpj;
    // The first key member with text wins. Its absence is no error here: the caller compares the
    // key only when there is one.
    for (const std::string_view membro : {"chNFe", "chCTe", "chMDFe"})
        if (ev.Chave.empty()) ev.Chave = TrimCopy(FiscalXmlTexto(x, membro, b + 1, fim));
    if (ev.Tipo.empty()) ev.Erro = "evento sem tpEvento";
    return ev;
}

namespace {
// The recipient's own events: their author is the company that received the NF-e.
bool FiscalEventoDoDestinatario(std::string_view tipo) {
    return tipo == "210200" || tipo == "210210" || tipo == "210220" || tipo == "210240";
}
}  // namespace

// Returns empty when the author fits. Types starting with 11 must come from the issuer written in
// the key, the four recipient types from the company itself, and other types are not tied to an
// author.
std::string FiscalRecusaAutorEvento(
    std::string_view tipo,
    std::string_view autor,
    std::string_view chave,
    std::string_view cnpjEmpresa,
    std::string_view documento
) {
    const std::string nomeado = autor.empty() ? std::string("sem autor") : std::string(autor);
    // The key carries the issuer's CNPJ (a CPF zero-padded to 14 digits).
    const std::string autorNaChave = std::string(14 - std::min<size_t>(14, autor.size()), '0') + std::string(autor);
    // The length test must precede substr, which throws when the key is shorter than the starting
    // position. Characters 6 to 19 hold the issuer; an 11-digit CPF is compared with three zeros
    // in front, and a CNPJ that lost its leading zero gets it back.
    if (tipo.starts_with("11") && (autor.empty() || chave.size() < 20 || autorNaChave != chave.substr(6, 14)))
        return fmt::format("O evento {} não é do emitente {} ({})", tipo, documento, nomeado);
    if (!FiscalEventoDoDestinatario(tipo)) return {};
    // Compared without leading zeros: a document written as a JSON number has lost them.
    const auto semZeros = [](std::string_view d) {
        // "01234567000189" and 1234567000189 both become "1234567000189". A text of zeros alone is
        // kept as it is, so it does not turn into an empty one.
        const size_t inicio = d.find_first_not_of('0');
        return inicio == std::string_view::npos ? std::string(d) : std::string(d.substr(inicio));
    };
    if (autor.empty() || semZeros(autor) != semZeros(FiscalDigitos(cnpjEmpresa)))
        return fmt::format("O evento {} é de outro destinatário ({})", tipo, nomeado);
    return {};
}

namespace {
// Why the signed event an XML text carries is not one of type `tipo` by the author it needs ("" when it is, or when
// the text carries none).
std::string FiscalRecusaEventoDoTexto(
    const std::string& texto,
    std::string_view tipo,
    std::string_view chave,
    std::string_view cnpjEmpresa,
    std::string_view documento
) {
    const std::string baixo = ToLowerAscii(texto);
    // Callers hand over whatever text a reply holds, so an ordinary message must pass without
    // being parsed as XML. Once either name appears, in any letter case, a text that cannot be
    // read is refused.
    if (baixo.find("infevento") == std::string::npos && baixo.find("resevento") == std::string::npos) return {};
    const TFiscalXml lido = FiscalLerXml(texto);
    if (!lido.Erro.empty()) return "XML do evento ilegível";
    const TFiscalEventoAssinado assinado = FiscalEventoAssinado(lido);
    // Must be tested before Erro, which is also set when there are no blocks: a text holding just
    // the authority's reply block has no signed event to object to.
    if (assinado.Blocos == 0) return {};
    if (!assinado.Erro.empty()) return assinado.Erro;
    if (assinado.Tipo != tipo) return "XML de outro evento (" + FiscalTrecho(assinado.Tipo, 20) + ")";
    if (!assinado.Chave.empty() && assinado.Chave != chave) return "XML do evento de outra chave";
    return FiscalRecusaAutorEvento(tipo, assinado.Autor, chave, cnpjEmpresa, documento);
}
}  // namespace

// Visits the reply's members and breaks the contract at the first one that names a wrong author or
// carries the XML of another event. The callback leaves its reason in recusa, since the visit
// itself gives back just the member's name.
void FiscalExigirAutorDoEvento(
    TFiscalContrato& contrato,
    const ordered_json& dados,
    std::string_view tpEvento,
    std::string_view chave,
    std::string_view cnpjEmpresa,
    std::string_view documento
) {
    std::string recusa;
    const std::string membro =
        FiscalMembroRecusadoNaResposta(dados, [&](std::string_view nome, const ordered_json& valor) {
            if (nome == "cnpj" || nome == "cpf") {
                // A document written as a JSON number is read through its printed digits, without
                // leading zeros; FiscalRecusaAutorEvento allows for that.
                const std::string digitos = FiscalDigitos(
                    valor.is_string()   ? valor.get_ref<const std::string&>()
                    : valor.is_number() ? valor.dump()
                                        : ""
                );
                // A member without digits is passed over here, unlike in FiscalRecusaAutorListado,
                // where it counts as an unreadable author.
                if (!digitos.empty())
                    recusa = FiscalRecusaAutorEvento(tpEvento, digitos, chave, cnpjEmpresa, documento);
            } else if (valor.is_string()) {
                recusa = FiscalRecusaEventoDoTexto(
                    valor.get_ref<const std::string&>(), tpEvento, chave, cnpjEmpresa, documento
                );
            }
            return !recusa.empty();
        });
    // An empty recusa beside a named member means the refusal did not come from the callback,
    // hence the general wording.
    if (!membro.empty()) contrato.Quebrar(membro + ": " + (recusa.empty() ? "a resposta não pôde ser lida" : recusa));
}

// Checks the document members first, then any XML text, and returns the first refusal. An entry
// that is not an object gives none.
std::string FiscalRecusaAutorListado(const ordered_json& evento, const TFiscalEventoProcurado& procurado) {
    if (!evento.is_object()) return {};
    const std::string tipo = std::to_string(procurado.TpEvento);
    const auto recusar = [&](std::string_view autor) {
        return FiscalRecusaAutorEvento(tipo, autor, procurado.Chave, procurado.CnpjEmpresa, procurado.Documento);
    };
    // Member names are the service's spelling: "cnpj" or "Cnpj" names the author as "CNPJ" does.
    for (const auto& [nome, valor] : evento.items()) {
        const std::string baixo = ToLowerAscii(nome);
        if ((baixo != "cnpj" && baixo != "cpf") || valor.is_null()) continue;
        const std::string digitos = valor.is_string() ? FiscalDigitos(valor.get_ref<const std::string&>())
                                    : valor.is_number_integer() || valor.is_number_unsigned() ? valor.dump()
                                                                                              : std::string();
        // A member that names no readable document names an author all the same: not the company.
        if (std::string recusa = recusar(digitos.empty() ? "ilegível" : digitos); !recusa.empty()) return recusa;
    }
    // The signed event an XML text of the entry carries (the authority's event with its proc wrapper), in a member
    // or in a list of them.
    const auto recusaDoTexto = [&](const ordered_json& valor) {
        return valor.is_string() ? FiscalRecusaEventoDoTexto(
                                       valor.get_ref<const std::string&>(),
                                       tipo,
                                       procurado.Chave,
                                       procurado.CnpjEmpresa,
                                       procurado.Documento
                                   )
                                 : std::string();
    };
    for (const ordered_json& valor : evento) {
        if (std::string recusa = recusaDoTexto(valor); !recusa.empty()) return recusa;
        if (valor.is_array())
            for (const ordered_json& item : valor)
                if (std::string recusa = recusaDoTexto(item); !recusa.empty()) return recusa;
    }
    return {};
}

// Returns the first acceptable entry as a pointer into eventos, valid only while that list lives
// unchanged. A null result with listado true means the event was listed but each match was turned
// down; with listado false it was not listed at all.
const ordered_json* FiscalEventoNaLista(
    TTransaction& tx, const ordered_json& eventos, const TFiscalEventoProcurado& procurado, bool& listado
) {
    listado = false;
    if (!eventos.is_array()) return nullptr;
    for (const ordered_json& evento : eventos) {
        // A Seq of 0 accepts any sequence number. An unreadable code gives -1 and so fails to
        // match a real type.
        if (!evento.is_object() || FiscalCodigoDoEvento(evento, "tpEvento") != procurado.TpEvento ||
            (procurado.Seq != 0 && FiscalCodigoDoEvento(evento, "nSeqEvento") != procurado.Seq))
            continue;
        listado = true;
        const std::string nomeada = FiscalTextoDoEvento(evento, procurado.MembroChave);
        const std::string nProt = FiscalTextoDoEvento(evento, "nProt");
        // The first failing test gives the reason. An entry that names no key passes the key test,
        // while one naming a different key is refused.
        std::string porque = !nomeada.empty() && nomeada != procurado.Chave ? std::string("outra chave")
                             : !FiscalCartaCorrecaoRegistrada(static_cast<int>(FiscalCodigoDoEvento(evento, "cStat")))
                                 ? std::string("sem cStat de evento registrado")
                             : !FiscalRecusaProtocolo(nProt).empty() ? "nProt: " + FiscalRecusaProtocolo(nProt)
                                                                     : FiscalRecusaAutorListado(evento, procurado);
        // Left for last because it queries the database and locks the protocol until the
        // transaction ends. An accepted entry's protocol is therefore still locked when the caller
        // stores it in the same transaction.
        if (porque.empty()) porque = FiscalProtocoloDeOutroNa(tx, nProt, procurado.Dono);
        if (porque.empty()) return &evento;
        // A refused entry is logged and the search goes on, since a later entry of the same type
        // and sequence may still be acceptable.
        Logger().Warning(fmt::format(
            "[Fiscal] evento {} seq={} listado na consulta sem registro aceitável: {}",
            procurado.TpEvento,
            procurado.Seq,
            porque
        ));
    }
    return nullptr;
}
