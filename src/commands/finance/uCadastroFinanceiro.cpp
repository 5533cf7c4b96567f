/*
 * Runs list, read, create, change and delete for a register described entirely by a
 * TCadastroFinanceiro: its SQL, fields, key kind, messages and optional rules. Execute derives the
 * command names from the module and dispatches to a handler, which reads the key and fields from
 * the request and binds them under the names the declared SQL uses. Changes, deletes and creations
 * with a generated key run in a transaction that takes the tree's lock first, when there is one,
 * then makes its checks, then writes. Optional parts of the declaration left empty simply skip
 * their step.
 */
#include "commands/finance/uCadastroFinanceiro.hpp"

#include <fmt/format.h>

#include <utility>

#include "commands/finance/uFinanceiroComum.hpp"
#include "commands/uTextoBusca.hpp"
#include "commands/uTipoJson.hpp"
#include "core/ulogger.hpp"

TCadastroFinanceiroCommand::TCadastroFinanceiroCommand(
    TClientSessionManager& sessions, TDatabaseManager& pool, std::string token, const TCadastroFinanceiro& decl
)
    : TCommandBase(sessions, pool, std::move(token)), FDecl(decl) {}

TSqlParams TCadastroFinanceiroCommand::KeyParams(int key) {
    // The key is bound under its declared name, so the SQL must use that placeholder: a cost
    // centre of code 5 gets :cod = 5 and, being kept per company, :emp. "empresas" holds the
    // companies the session may write to, unlike the wider-named "leitura" that Ler binds for
    // reading.
    TSqlParams args{{std::string(FDecl.Chave), key}};
    if (FDecl.PorEmpresa) args.push_back({"emp", CurrentCompanyID()});
    if (FDecl.EmpresaNaLinha) args.push_back({"empresas", WritableCompaniesParam()});
    return args;
}

TSqlParams TCadastroFinanceiroCommand::ReadCampos(const ordered_json& params) const {
    TSqlParams out;
    // Each field's name is both the request key and the SQL placeholder, so a field added to the
    // declaration also has to appear in the Novo and Alterar statements.
    for (const TCampoCadastro& c : FDecl.Campos) {
        const std::string nome(c.Nome);
        switch (c.Tipo) {
            case TTipoCampoCadastro::tcTexto: {
                std::string text = ReadText(params, c.Nome, {}, true);
                // The one field tested for being filled in; it is recognised by its name, so a
                // register whose main text is called something else gets no such test.
                if (c.Nome == "nome") ValidateRequired(text, "Nome");
                out.push_back({nome, std::move(text)});
                break;
            }
            case TTipoCampoCadastro::tcInteiro:
                // A code sent as text ("32") would be read as absent and stored as the default.
                RequireJsonKind(params, c.Nome, TJsonKind::jkNumber);
                out.push_back({nome, ReadInt(params, c.Nome, c.Padrao)});
                break;
            case TTipoCampoCadastro::tcNuloSeZero:
                RequireJsonKind(params, c.Nome, TJsonKind::jkNumber);
                out.push_back({nome, NuloSeZero(params, c.Nome)});
                break;
            case TTipoCampoCadastro::tcIndicador: {
                const auto it = params.find(c.Nome);
                // Only a non-zero number switches the flag on. Zero, an absent key and a value of
                // any other JSON kind, `true` included, leave it off.
                const bool on = it != params.end() && it->is_number() && it->get<double>() != 0;
                out.push_back({nome, on});
                break;
            }
        }
    }
    return out;
}

// The lock handed to InTransaction by create, change and delete alike, so two of them cannot
// rearrange the same tree at once. A flat register yields nothing.
std::optional<TAdvisoryKey> TCadastroFinanceiroCommand::TravaArvore() const {
    if (!FDecl.Arvore) return std::nullopt;
    return FDecl.Arvore->Trava;
}

std::optional<TServerResponse> TCadastroFinanceiroCommand::RecusaArvore(
    TTransaction& tx, int64_t key, const ordered_json& params
) const {
    if (!FDecl.Arvore) return std::nullopt;
    const TArvoreCadastro& arvore = *FDecl.Arvore;
    // A row without a parent is a root and can neither close a cycle nor be too deep, so nothing
    // is queried for it.
    const int pai = ReadInt(params, arvore.CampoPai, 0);
    if (pai <= 0) return std::nullopt;
    // The check climbs from the proposed parent. With 1 over 2 over 3, moving 1 under 3 finds 1
    // among the ancestors of 3 and is refused. A creation passes key 0, which no stored row has,
    // so only the depth limit concerns it.
    const ordered_json acima =
        tx.Query(arvore.Ancestrais, {{"pai", pai}, {"id", static_cast<long long>(key)}, {"limite", arvore.MaxNiveis}});
    for (const ordered_json& row : acima)
        if (ReadInt64(row, "id") == key) return Fail(std::string(FDecl.Textos.Ciclo));
    // The walk stopped at the bound with a parent still above: too deep, or a cycle stored before this check.
    if (std::cmp_greater_equal(acima.size(), arvore.MaxNiveis) && ReadInt64(acima.back(), "idparent") > 0)
        return Fail(std::string(FDecl.Textos.Profundo));
    return std::nullopt;
}

// Serves both the list and the single read: key 0 stands for all rows, and -1 is the `ativo`
// passed by a single read or by a list that names none. `mascarar` is false only for
// ProcessAlterar, which needs the stored values to compare with the masked ones.
ordered_json TCadastroFinanceiroCommand::Ler(int key, const std::string& termo, int ativo, bool mascarar) {
    TSqlParams args{{std::string(FDecl.Chave), key}, {"termo", termo}};
    if (FDecl.PorEmpresa || FDecl.EmpresaNosNomes) args.push_back({"emp", CurrentCompanyID()});
    if (FDecl.FiltroAtivo) args.push_back({"ativo", ativo});
    if (FDecl.EmpresaNaLinha) args.push_back({"leitura", ReferenceCompaniesParam()});
    ordered_json rows = ExecuteQuery(FDecl.Ler, args);
    if (FDecl.Compartilhado && mascarar) MaskShared(*FDecl.Compartilhado, rows);
    return rows;
}

TServerResponse TCadastroFinanceiroCommand::ProcessListar(const ordered_json& params) {
    ordered_json items = Ler(0, ReadText(params, "termo", kTextoBusca, {}, true), ReadInt(params, "ativo", -1));
    // Counted before `items` is moved into the answer, where its size could no longer be relied
    // on.
    const size_t n = items.size();
    return Ok(fmt::format(fmt::runtime(FDecl.Textos.Listar), n), {{"items", std::move(items)}, {"total", n}});
}

TServerResponse TCadastroFinanceiroCommand::ProcessObter(const ordered_json& params) {
    const int key = ReadInt(params, FDecl.Chave, 0);
    if (key < 1) return Fail(std::string(FDecl.Textos.ChaveObrigatoria));
    ordered_json rows = Ler(key, {}, -1);
    if (rows.empty()) return Fail(std::string(FDecl.Textos.NaoEncontrado));
    return Ok(std::string(FDecl.Textos.Obtido), {{FDecl.ChaveDados, std::move(rows[0])}});
}

TServerResponse TCadastroFinanceiroCommand::ProcessNovo(const ordered_json& params) {
    const std::string nome = ReadText(params, "nome", {}, true);
    int64_t key = 0;
    // The fields are read (each of its own type) before the rows they name are looked up, as a change reads them.
    if (FDecl.TipoChave == TChaveCadastro::kcCliente) {
        // Here the client chooses the code, so it must be at least 1 and still free; it is then
        // bound next to the fields, as the insert has no generated key to return.
        const int cod = ReadInt(params, FDecl.Chave, 0);
        if (cod < 1) return Fail(std::string(FDecl.Textos.ChaveObrigatoria));
        TSqlParams args = ReadCampos(params);
        RequireReachableRefs(params, FDecl.Refs);
        if (QueryOne(FDecl.Existe, KeyParams(cod))) return Fail(std::string(FDecl.Textos.Duplicado));
        for (TSqlParam& p : KeyParams(cod)) args.push_back(std::move(p));
        if (ExecuteCommand(FDecl.Novo, args) == 0) return Fail(std::string(FDecl.Textos.FalhaCadastro));
        key = cod;
    } else {
        // Here the database supplies the key, so no key is bound, only the company when the
        // register is kept per company.
        TSqlParams args = ReadCampos(params);
        RequireReachableRefs(params, FDecl.Refs);
        if (FDecl.PorEmpresa) args.push_back({"emp", CurrentCompanyID()});
        // The lock is its own statement: a statement's snapshot predates a lock it takes itself, so a numbering
        // statement that waited would not see the code the other creation just committed.
        std::optional<TServerResponse> recusa;
        // The lambda has to return the new id, so a refusal travels out through `recusa` and the
        // id stays an empty JSON value. That is why `recusa` is tested before the id is read. The
        // order inside is tree check, numbering lock, insert.
        const ordered_json id = InTransaction(TravaArvore(), [&](TTransaction& tx) {
            recusa = RecusaArvore(tx, 0, params);
            if (recusa) return ordered_json();
            if (!FDecl.TravaNumeracao.Text.empty()) tx.Query(FDecl.TravaNumeracao);
            return tx.ScalarJson(FDecl.Novo, args);
        });
        if (recusa) return std::move(*recusa);
        key = ValueInt64(id);
        if (key <= 0) return Fail(std::string(FDecl.Textos.FalhaCadastro));
    }
    Logger().Info(fmt::format(fmt::runtime(FDecl.Textos.LogNovo), key, nome));
    return Ok(std::string(FDecl.Textos.Cadastrado), {{FDecl.Chave, key}});
}

TServerResponse TCadastroFinanceiroCommand::ProcessAlterar(const ordered_json& params) {
    const int key = ReadInt(params, FDecl.Chave, 0);
    if (key < 1) return Fail(std::string(FDecl.Textos.ChaveObrigatoria));
    TSqlParams args = ReadCampos(params);
    RequireReachableRefs(params, FDecl.Refs);
    // The key and company parameters join the fields in one list, since the update needs both:
    // fields for SET, key for WHERE.
    for (TSqlParam& p : KeyParams(key)) args.push_back(std::move(p));
    std::optional<TServerResponse> recusa;
    const int afetados = InTransaction(TravaArvore(), [&](TTransaction& tx) {
        recusa = RecusaArvore(tx, key, params);
        if (recusa) return 0;
        // A shared row's fields the session cannot see were sent back masked: they keep what is stored.
        if (FDecl.Compartilhado && tx.QueryOne(FDecl.Existe, KeyParams(key))) {
            const ordered_json guardado = Ler(key, "", -1, false);
            // `visto` is the row as this session sees it. A field that differs between `visto` and
            // `guardado` is one the mask hides, so whatever the client sent for it is replaced by
            // the stored value. If 7 is stored but masked, the update writes 7 again. The stored
            // value is read as an integer, so masked fields must be numeric.
            ordered_json visto = guardado;
            MaskShared(*FDecl.Compartilhado, visto);
            for (TSqlParam& p : args)
                if (!guardado.empty() && visto[0].contains(p.Name) && visto[0][p.Name] != guardado[0][p.Name])
                    p.Value = TSqlValue(ReadInt64(guardado[0], p.Name));
        }
        return tx.Command(FDecl.Alterar, args);
    });
    // A refusal also returns 0 rows, so it is tested first; otherwise it would be reported as a
    // row not found.
    if (recusa) return std::move(*recusa);
    if (afetados == 0) return Fail(std::string(FDecl.Textos.NaoEncontradoAlteracao));
    return Ok(std::string(FDecl.Textos.Alterado), {{FDecl.Chave, key}, {"afetados", afetados}});
}

TServerResponse TCadastroFinanceiroCommand::ProcessExcluir(const ordered_json& params) {
    const int key = ReadInt(params, FDecl.Chave, 0);
    if (key < 1) return Fail(std::string(FDecl.Textos.ChaveObrigatoria));
    // Every statement of the delete shares these parameters, so Existe, Filhos, EmUso and Excluir
    // may name only the key and the company ones.
    const TSqlParams args = KeyParams(key);
    // Existe locks the row, so the guard, the check and the delete agree; a tree's lock keeps a child from being
    // hung under it meanwhile.
    return InTransaction(TravaArvore(), [&](TTransaction& tx) {
        // The guard over the declared uses comes before the row lock, the same order
        // cntfin.excluir follows; mixing the orders could leave two transactions waiting for each
        // other.
        TravarUsos(tx, FDecl.Usos);
        if (!tx.QueryOne(FDecl.Existe, args)) return Fail(std::string(FDecl.Textos.NaoEncontrado));
        if (!FDecl.Filhos.Text.empty() && tx.QueryOne(FDecl.Filhos, args))
            return Fail(std::string(FDecl.Textos.ComFilhos));
        // Under the row lock: what the ledger, the titles and the histories name stays there.
        if (!FDecl.EmUso.Text.empty() && tx.QueryOne(FDecl.EmUso, args)) return Fail(std::string(FDecl.Textos.EmUso));
        if (std::optional<std::string> recusa = RecusaDeUso(tx, FDecl.Usos, FDecl.Textos.EmUso, args))
            return Fail(std::move(*recusa));
        if (tx.Command(FDecl.Excluir, args) == 0) return Fail(std::string(FDecl.Textos.NaoEncontradoExclusao));
        return Ok(std::string(FDecl.Textos.Excluido), {{FDecl.Chave, key}});
    });
}

TServerResponse TCadastroFinanceiroCommand::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("{}.Execute: {}", FDecl.Classe, command);
    constexpr std::string_view kAcoes[5] = {"listar", "obter", "novo", "alterar", "excluir"};
    // The action table below refers to these strings, and to `warning`, by view, so they must live
    // until Dispatch returns. Index i means the same action in kAcoes, `names` and Textos.Prefixo:
    // for "ccusto", index 0 is "ccusto.listar".
    std::string names[5];
    for (size_t i = 0; i < 5; ++i) names[i] = fmt::format("{}.{}", FDecl.Modulo, kAcoes[i]);
    using C = TCadastroFinanceiroCommand;
    const TAction<C> actions[] = {
        {names[0], &C::ProcessListar, FDecl.Textos.Prefixo[0], names[0]},
        {names[1], &C::ProcessObter, FDecl.Textos.Prefixo[1], names[1]},
        {names[2], &C::ProcessNovo, FDecl.Textos.Prefixo[2], names[2], {}, {}, true},
        {names[3], &C::ProcessAlterar, FDecl.Textos.Prefixo[3], names[3], {}, {}, true},
        {names[4], &C::ProcessExcluir, FDecl.Textos.Prefixo[4], names[4], {}, {}, true},
    };
    const std::string warning = fmt::format("Comando inválido em {}: ", FDecl.Modulo);
    return Dispatch(actions, command, params, TUnknownAction{warning});
}
