/*
 * Checks ConsultaDeOutraChave, which searches a JSON reply for the named members and returns the
 * value that belongs to another key than the one asked, or an empty string. A table drives the
 * ordinary cases, and a second test builds a reply nested too deep to be searched.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/uChaveConsultada.hpp"

namespace {
struct TChaveConsultadaCase {
    const char* Name;
    const char* Resposta;
    const char* Pedida;
    TChaveConsulta Tipo;
    const char* Outra;  // what the rule names ("" when the reply is about the key asked, or silent)
};
// Values are compared by meaning but returned as the reply wrote them: "01310-200" matches
// 01310200, while "99999-999" comes back with its hyphen. ABC1323 and ABC1D23 count as one plate
// in both directions, the digit 3 standing where the newer form has D.
const TChaveConsultadaCase kChaveConsultadaCases[] = {
    {"a CEP as the service writes it", R"({"cep":"01310-200"})", "01310200", TChaveConsulta::Digitos, ""},
    {"another CEP", R"({"cep":"99999-999"})", "01310200", TChaveConsulta::Digitos, "99999-999"},
    {"a reply that names no key", R"({"uf":"SP"})", "01310200", TChaveConsulta::Digitos, ""},
    {"a CNPJ as a number without its leading zero",
     R"({"cnpj":1222333000181})",
     "01222333000181",
     TChaveConsulta::Digitos,
     ""},
    {"a plate deeper, in another letter case",
     R"({"dados":{"veiculo":{"PLACA":"zzz-9z99"}}})",
     "ABC1D23",
     TChaveConsulta::Placa,
     "zzz-9z99"},
    {"the plate's older form", R"({"placa":"ABC-1323"})", "ABC1D23", TChaveConsulta::Placa, ""},
    {"the older form asked, the Mercosul plate answered",
     R"({"placa":"ABC1D23"})",
     "ABC1323",
     TChaveConsulta::Placa,
     ""},
    {"a plate in a list",
     R"({"itens":[{"placa":"ABC1D23"},{"placa":"ABC1D24"}]})",
     "ABC1D23",
     TChaveConsulta::Placa,
     "ABC1D24"},
};
}  // namespace

TEST(ChaveConsultada, Cases) {
    for (const TChaveConsultadaCase& c : kChaveConsultadaCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(
            ConsultaDeOutraChave(ordered_json::parse(c.Resposta), {"cep", "cnpj", "placa"}, c.Pedida, c.Tipo), c.Outra
        );
    }
}

TEST(ChaveConsultada, AReplyNestedPastTheBoundNamesOne) {
    std::string fundo = R"({"placa":"ABC1D23"})";
    // Each pass wraps the text in one more object, so the plate ends 40 levels down. It is the
    // very plate asked for, so the expected text can only come from the depth.
    for (int i = 0; i < 40; ++i) fundo = R"({"a":)" + fundo + "}";
    EXPECT_EQ(
        ConsultaDeOutraChave(ordered_json::parse(fundo), {"placa"}, "ABC1D23", TChaveConsulta::Placa),
        "resposta ilegível"
    );
}
