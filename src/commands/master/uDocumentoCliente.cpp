/*
 * Reduces CPF and CNPJ texts to digits, decides which document a customer has and brings the
 * customer's fields into one stored form. Normalizar does the character work for both other
 * functions. PrepararCadastroPessoa passes its digits on to ResolverDocumentoCliente, then adds
 * the check against the person type.
 */
#include "commands/master/uDocumentoCliente.hpp"

#include "core/uplatform.hpp"

// On false, `digitos` still holds the digits read before the refused byte, so use it only after
// true.
bool Normalizar(std::string_view valor, std::string& digitos) {
    digitos.clear();
    for (const char c : valor) {
        if (c >= '0' && c <= '9') {
            digitos.push_back(c);
        } else if (c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != '-' && c != '.' && c != '/') {
            return false;
        }
    }
    return true;
}

bool ResolverDocumentoCliente(
    std::string_view cpf,
    std::string_view cgc,
    bool obrigatorio,
    std::string& documento,
    std::string& tipo,
    std::string& erro
) {
    documento.clear();
    tipo.clear();
    erro.clear();
    std::string a;
    std::string b;
    if (!Normalizar(cpf, a) || !Normalizar(cgc, b)) {
        erro = "CPF/CNPJ do cliente contém caracteres inválidos. Confira o cadastro.";
        return false;
    }
    // Digits are compared, not the typed texts: "1.2-3" in one field and "123" in the other agree.
    if (!a.empty() && !b.empty() && a != b) {
        erro = "Cliente com documentos diferentes nos campos CPF e CNPJ. Confira o cadastro antes de emitir.";
        return false;
    }
    std::string doc = a.empty() ? b : a;
    if (doc.empty()) {
        if (!obrigatorio) return true;
        erro = "CPF/CNPJ do cliente não informado. Cadastre o documento para gerar a NF-e.";
        return false;
    }
    // The length decides, not the field: 14 digits typed into `cpf` come out as "CNPJ".
    if (doc.size() == 11) {
        tipo = "CPF";
    } else if (doc.size() == 14) {
        tipo = "CNPJ";
    } else {
        erro = "CPF/CNPJ do cliente com tamanho inválido: informe CPF com 11 dígitos ou CNPJ com 14 dígitos.";
        return false;
    }
    documento = std::move(doc);
    return true;
}

bool PrepararCadastroPessoa(std::string& cpf, std::string& cgc, std::string& tipoPessoa, std::string& erro) {
    erro.clear();
    tipoPessoa = ToUpperAscii(TrimCopy(tipoPessoa));
    if (!tipoPessoa.empty() && tipoPessoa != "F" && tipoPessoa != "J") {
        erro = "Tipo de pessoa inválido. Selecione Pessoa Física ou Jurídica.";
        return false;
    }
    std::string a;
    std::string b;
    if (!Normalizar(cpf, a) || !Normalizar(cgc, b)) {
        erro = "CPF/CNPJ contém caracteres inválidos.";
        return false;
    }
    std::string doc;
    std::string tipo;
    if (!ResolverDocumentoCliente(a, b, false, doc, tipo, erro)) return false;
    // With no document `tipo` is empty, so a blank person type becomes "F".
    if (tipoPessoa.empty()) tipoPessoa = tipo == "CNPJ" ? "J" : "F";
    if (!doc.empty() && ((tipoPessoa == "F" && tipo != "CPF") || (tipoPessoa == "J" && tipo != "CNPJ"))) {
        erro = "Documento incompatível com o tipo de pessoa selecionado. Pessoa Física usa CPF; Jurídica usa CNPJ.";
        return false;
    }
    // Both are emptied before one is filled, which moves a CNPJ typed into `cpf` over to `cgc`.
    cpf.clear();
    cgc.clear();
    (tipoPessoa == "F" ? cpf : cgc) = std::move(doc);
    return true;
}
