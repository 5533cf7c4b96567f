/*
 * Turns a database error, with the statement that caused it, into a Portuguese sentence fit for
 * the user. DescribeDbError is the way in: an error already worded passes through, the rest go to
 * OurWords, which picks a text by SQLSTATE and hands class 22 to DataError and class 23 to
 * Integrity. DataError looks for the bound parameter at fault, so that the text can name its
 * field; Integrity works from the constraint, column and table the server reports. The helpers
 * search PostgreSQL's English wording, and when a phrase is missing the text just gets less
 * specific. Table metadata, when loaded, only helps choose between several suspect parameters.
 */
#include "database/uDbErrorText.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/uJsonErrorText.hpp"
#include "core/ulogger.hpp"
#include "database/uMetadataCache.hpp"

namespace {
// Constraints whose refusal says more than the generic text; declared here, beside each other.
struct TConstraintText {
    // Compared whole and case-sensitively with the constraint name the server reports.
    std::string_view Constraint;
    std::string_view Text;
};
// Searched before the SQLSTATE is looked at, so an entry replaces the generic text whether its
// constraint is unique, foreign key or check.
constexpr TConstraintText kConstraintTexts[] = {
    {"portal_config_slug_uk", "Identificador do portal já está em uso"},
    {"portal_acesso_usuario_uk", "Usuário do portal já está em uso"},
    {"portal_acesso_cliente_uk", "O cliente já possui acesso ao portal"},
    {"uq_cobranca_remessa_numero", "Número de remessa já usado nesta conta"},
    {"uq_nfe_venda_viva",
     "A venda já possui um documento fiscal (NF-e ou NFC-e) em preparação, em processamento ou autorizado: nada foi "
     "gravado"},
    // A due date computed past the readable years: the words a reader answers for that date.
    {"ck_tb001_dtavnc", "Data inválida em \"dtavnc\""},
    {"ck_extrcxfrmpgto_dtavnc", "Data inválida em \"dtavnc\""},
    {"ck_extrcaixafrmpgto_dtavnc", "Data inválida em \"dtavnc\""},
    {"ck_os_extrcxfrmpgto_dtavnc", "Data inválida em \"dtavnc\""},
    {"ck_entrada_faturas_dtavnc", "Data inválida em \"dtavnc\""},
};

// The answer for states with no text of their own, and for a RAISE that carried no message.
constexpr std::string_view kFalhaGeral = "Falha ao acessar o banco de dados";

// The class is the first two characters of the SQLSTATE: "23505" gives "23". A shorter or empty
// state comes back whole, without throwing. The view points into the caller's text.
std::string_view StateClass(std::string_view state) {
    return state.substr(0, 2);
}

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "ação" is 6 bytes but 4
// characters. PostgreSQL measures varchar(n) in characters, so a byte count would blame values
// that fit.
size_t Utf8Chars(std::string_view text) {
    size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Names may be shorter than Values; a parameter without a name yields an empty view, which Named
// takes as "leave the field out".
std::string_view NameAt(const TBoundStatement& s, size_t i) {
    return i < s.Names.size() ? std::string_view(s.Names[i]) : std::string_view();
}

// Null for an index past the end and for a parameter with no text, so callers test one pointer for
// both. It points into the statement and lives no longer than it.
const std::string* TextAt(const TBoundStatement& s, size_t i) {
    return i < s.Values.size() && s.Values[i].Text ? &*s.Values[i].Text : nullptr;
}

// The parameter a conversion error names in its context: "unnamed portal parameter $3 = '...'".
std::optional<size_t> ContextParam(const TDbDiag& d) {
    const size_t at = d.Context.find("parameter $");
    if (at == std::string::npos) return std::nullopt;
    // 11 is the length of "parameter $".
    const char* first = d.Context.data() + at + 11;
    size_t n = 0;
    const auto [end, ec] = std::from_chars(first, d.Context.data() + d.Context.size(), n);
    // PostgreSQL numbers parameters from 1, so "$3" becomes index 2. Zero is refused because n - 1
    // would wrap to a huge index.
    if (ec != std::errc() || n == 0) return std::nullopt;
    return n - 1;
}

// The value a conversion error quotes ('... for type date: "abc"', 'value "9e9" is out of range ...'): the
// parameter bound with exactly that text.
std::optional<size_t> QuotedParam(const TDbDiag& d, const TBoundStatement& s) {
    // From the first quote to the last, so a value that itself contains quotes is taken whole. A
    // single quote mark gives close == open and finds nothing.
    const size_t open = d.Primary.find('"');
    const size_t close = d.Primary.rfind('"');
    if (open == std::string::npos || close <= open) return std::nullopt;
    const std::string_view quoted = std::string_view(d.Primary).substr(open + 1, close - open - 1);
    for (size_t i = 0; i < s.Values.size(); ++i)
        if (const std::string* t = TextAt(s, i); t && *t == quoted) return i;
    return std::nullopt;
}

// Schema and table a statement writes to ("INSERT INTO s.t", "UPDATE s.t"), to learn its parameters' columns.
const TTableMeta* TargetTable(std::string_view sql) {
    // Without metadata there is no table, and PickByColumn then settles for the first candidate.
    if (!GMetadata || !GMetadata->Loaded()) return nullptr;
    // Only ASCII letters are changed, one byte for one byte, so a position found in this copy is
    // valid in sql too.
    std::string upper(sql.substr(0, 4000));
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The earliest verb wins: in "INSERT INTO t ... ON CONFLICT DO UPDATE SET" the table is read
    // after INSERT INTO, not after the later UPDATE.
    size_t at = std::string::npos;
    for (const std::string_view verb : {"INSERT INTO ", "UPDATE "})
        if (const size_t p = upper.find(verb); p != std::string::npos && p < at) at = p + verb.size();
    if (at == std::string::npos) return nullptr;
    while (at < sql.size() && sql[at] == ' ') ++at;
    size_t end = at;
    while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_' ||
                                sql[end] == '.' || sql[end] == '"'))
        ++end;
    std::string name(sql.substr(at, end - at));
    // Quotes go and letters are lowered before the lookup: "Public"."TB001" becomes public.tb001.
    // A name without a dot is looked up in public.
    std::erase(name, '"');
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return GMetadata->GetTable("public", name);
    return GMetadata->GetTable(name.substr(0, dot), name.substr(dot + 1));
}

// Of the candidates, the parameter whose own column (a column of the written table with its name) has the
// shape the error names; one whose column is known to have another shape fits it, and is passed over.
template <typename Fits>
std::optional<size_t> PickByColumn(const TBoundStatement& s, const std::vector<size_t>& candidates, Fits fits) {
    const TTableMeta* table = TargetTable(s.Sql);
    // The first candidate whose column could not be found, kept as second choice. With candidates
    // 1 (unknown) and 4 (fits), 4 is returned; with 1 unknown and 4 of another shape, 1 is. When
    // all have known columns and none fits, nothing is returned.
    std::optional<size_t> unknown;
    for (const size_t i : candidates) {
        const TColumnMeta* col = nullptr;
        if (table)
            if (const auto it = table->Columns.find(std::string(NameAt(s, i))); it != table->Columns.end())
                col = &it->second;
        if (!col) {
            if (!unknown) unknown = i;
            continue;
        }
        if (fits(*col)) return i;
    }
    return unknown;
}

// "value too long for type character varying(60)": the width in the parentheses.
size_t WidthOf(const TDbDiag& d) {
    const size_t close = d.Primary.rfind(')');
    const size_t open = close == std::string::npos ? std::string::npos : d.Primary.rfind('(', close);
    if (open == std::string::npos) return 0;
    // Stays 0 when the parentheses hold no number, which Overlong reads as "width not known".
    size_t width = 0;
    std::from_chars(d.Primary.data() + open + 1, d.Primary.data() + close, width);
    return width;
}

std::string Overlong(const TDbDiag& d, const TBoundStatement& s) {
    const size_t width = WidthOf(d);
    if (width == 0) return "Texto excede o tamanho máximo do campo";
    // Characters never outnumber bytes, so the cheap size test spares most values the count. At
    // width 4, "ação" passes the first test with 6 bytes but has only 4 characters, and is not a
    // suspect.
    std::vector<size_t> longer;
    for (size_t i = 0; i < s.Values.size(); ++i)
        if (const std::string* t = TextAt(s, i); t && t->size() > width && Utf8Chars(*t) > width) longer.push_back(i);
    const auto i = PickByColumn(s, longer, [&](const TColumnMeta& c) {
        return (c.DataType == "varchar" || c.DataType == "other") && c.MaxLength == static_cast<int>(width);
    });
    if (!i) return fmt::format("Texto excede o tamanho máximo de {} caracteres", width);
    return fmt::format("Campo \"{}\" excede o tamanho máximo de {} caracteres", NameAt(s, *i), width);
}

// "A field with precision 15, scale 2 must round to an absolute value less than 10^13."
std::optional<size_t> NumericOverflowParam(const TDbDiag& d, const TBoundStatement& s) {
    int precision = 0, scale = 0;
    const size_t p = d.Detail.find("precision ");
    const size_t c = d.Detail.find("scale ");
    if (p == std::string::npos || c == std::string::npos) return std::nullopt;
    std::from_chars(d.Detail.data() + p + 10, d.Detail.data() + d.Detail.size(), precision);
    std::from_chars(d.Detail.data() + c + 6, d.Detail.data() + d.Detail.size(), scale);
    // The smallest absolute value that rounds out of the field. For precision 5, scale 2 it is
    // 1000 - 0.005 = 999.995, which rounds to 1000.00 and no longer fits, while 999.99 does.
    const double limit = std::pow(10.0, precision - scale) - 0.5 * std::pow(10.0, -scale);
    std::vector<size_t> over;
    for (size_t i = 0; i < s.Values.size(); ++i) {
        const std::string* t = TextAt(s, i);
        if (!t || t->empty()) continue;
        double v = 0;
        const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
        // The whole text must be a number, so "12abc" is no candidate. The negated comparison also
        // catches NaN, which a plain >= would let through.
        if (ec == std::errc() && end == t->data() + t->size() && !(std::fabs(v) < limit)) over.push_back(i);
    }
    return PickByColumn(s, over, [&](const TColumnMeta& col) {
        return col.DataType == "numeric" && col.NumericPrecision == precision && col.NumericScale == scale;
    });
}

// A parameter bound with a negative whole number.
std::optional<size_t> NegativeParam(const TBoundStatement& s) {
    // Digits only after the sign: "-5" matches, "-1.5" and a lone "-" do not.
    for (size_t i = 0; i < s.Values.size(); ++i)
        if (const std::string* t = TextAt(s, i);
            t && t->size() > 1 && (*t)[0] == '-' && t->find_first_not_of("0123456789", 1) == std::string::npos)
            return i;
    return std::nullopt;
}

// A parameter holding a NUL (refused before it was sent).
std::optional<size_t> NulParam(const TBoundStatement& s) {
    for (size_t i = 0; i < s.Values.size(); ++i)
        if (const std::string* t = TextAt(s, i); t && t->find('\0') != std::string::npos) return i;
    return std::nullopt;
}

// Appends the field to the text: "Data inválida" with dtavnc gives Data inválida em "dtavnc", the
// same form the constraint table uses. Without a parameter or a name the text stays bare.
std::string Named(std::string_view text, const TBoundStatement& s, std::optional<size_t> i) {
    if (!i || NameAt(s, *i).empty()) return std::string(text);
    return fmt::format("{} em \"{}\"", text, NameAt(s, *i));
}

// "Key (a, b)=(1, x) already exists.": the columns only, never the values (they may be another row's), and
// without the company column that scopes most keys.
std::string KeyColumns(const TDbDiag& d) {
    const size_t open = d.Detail.find("Key (");
    const size_t close = open == std::string::npos ? std::string::npos : d.Detail.find(")=", open);
    if (close == std::string::npos) return {};
    const std::string_view all = std::string_view(d.Detail).substr(open + 5, close - open - 5);
    std::vector<std::string_view> cols;
    // For "idemp, codigo" the first pass ends at 5 and skips idemp, the second starts at 7 and
    // takes codigo up to 13; at then becomes 15, past the end, and the loop stops.
    for (size_t at = 0; at <= all.size();) {
        const size_t comma = std::min(all.find(", ", at), all.size());
        const std::string_view col = all.substr(at, comma - at);
        if (col != "idemp" && col != "codemp") cols.push_back(col);
        at = comma + 2;
    }
    // A key made only of company columns is shown whole rather than as an empty list.
    return cols.empty() ? std::string(all) : fmt::format("{}", fmt::join(cols, ", "));
}

// A check constraint named as PostgreSQL names a column's own ("<table>_<column>_check"): the column.
std::string CheckedColumn(const TDbDiag& d) {
    // With table tb001, "tb001_valor_check" gives "valor". The prefix is cut only if something
    // follows the underscore; a name that follows another pattern is shown as it stands.
    std::string_view name = d.Constraint;
    if (!d.Table.empty() && name.starts_with(d.Table) && name.size() > d.Table.size() + 1 &&
        name[d.Table.size()] == '_')
        name.remove_prefix(d.Table.size() + 1);
    if (name.ends_with("_check")) name.remove_suffix(6);
    return std::string(name);
}

std::string Integrity(const TDbError& e) {
    const TDbDiag& d = e.Diag();
    for (const TConstraintText& c : kConstraintTexts)
        if (!d.Constraint.empty() && c.Constraint == d.Constraint) return std::string(c.Text);
    const std::string_view state = e.SqlState();
    if (state == "23502")
        return d.Column.empty() ? std::string("Campo obrigatório não informado")
                                : fmt::format("Campo \"{}\" é obrigatório", d.Column);
    if (state == "23505") {
        const std::string cols = KeyColumns(d);
        return cols.empty() ? std::string("Registro já existe")
                            : fmt::format("Já existe um registro com o mesmo valor em \"{}\"", cols);
    }
    if (state == "23503") {
        // One state covers both directions: a row that others still point to, and a reference to a
        // row that does not exist. Only the detail tells them apart.
        if (d.Detail.find("still referenced") != std::string::npos)
            return d.Table.empty() ? std::string("Registro em uso por outros registros")
                                   : fmt::format("Registro em uso por outros registros ({})", d.Table);
        const std::string cols = KeyColumns(d);
        return cols.empty() ? std::string("Registro referenciado não encontrado")
                            : fmt::format("Registro referenciado em \"{}\" não encontrado", cols);
    }
    if (state == "23514") {
        const std::string col = CheckedColumn(d);
        return col.empty() ? std::string("Valor não permitido") : fmt::format("Valor não permitido em \"{}\"", col);
    }
    if (state == "23P01") return "Registro em conflito com outro existente";
    return "Operação recusada por uma regra de integridade do banco de dados";
}

std::string DataError(const TDbError& e, const TBoundStatement& s) {
    const TDbDiag& d = e.Diag();
    const std::string_view state = e.SqlState();
    // Taken first because this error quotes no value, only the width, and Overlong searches by
    // that.
    if (state == "22001") return Overlong(d, s);
    if (state == "22012") return "Cálculo inválido: divisão por zero";
    // From the surest evidence to the weakest: the number the server gives, the value it quotes,
    // then guesses from the values themselves. Each search runs only if those before it found
    // nothing.
    std::optional<size_t> param = ContextParam(d);
    if (!param) param = QuotedParam(d, s);
    if (!param && state == "22003") param = NumericOverflowParam(d, s);
    if (!param && (state == "2201W" || state == "2201X")) param = NegativeParam(s);  // LIMIT or OFFSET below 0
    if (!param) param = NulParam(s);
    if (state == "22003") return Named("Valor fora do intervalo", s, param);
    if (state == "22007" || state == "22008") return Named("Data inválida", s, param);
    return Named("Valor inválido", s, param);
}

std::string OurWords(const TDbError& e, const TBoundStatement& s) {
    const std::string_view state = e.SqlState();
    const std::string_view cls = StateClass(state);
    // Must precede the class 08 test below, which would report a connection that was never made as
    // lost.
    if (state == "08001" || state == "08004") return "Não foi possível conectar ao banco de dados";
    // The lost flag outranks the state's class. The 57P states are listed one by one because
    // 57014, a cancelled statement, shares their class and has its own text further down.
    if (e.ConnectionLost() || cls == "08" || state == "57P01" || state == "57P02" || state == "57P03")
        return "Conexão com o banco de dados perdida";
    if (cls == "22") return DataError(e, s);
    if (cls == "23") return Integrity(e);
    // Our own functions' RAISE: its message is written for the user; the context is the function's inside.
    if (cls == "P0") return e.Diag().Primary.empty() ? std::string(kFalhaGeral) : e.Diag().Primary;
    if (state == "40001" || state == "40P01") return "Operação em conflito com outra simultânea; tente novamente";
    if (state == "55P03")
        return "Servidor ocupado: o registro está bloqueado por outra operação; tente novamente em alguns segundos";
    if (state == "57014") return "Tempo limite da operação no banco de dados excedido";
    // The user gets only the general text for these, so the server's own message goes to the log.
    if (cls == "42" || cls == "3F" || cls == "0A")
        Logger().Errorf("Falha de esquema do banco de dados [{}]: {}", state, e.Diag().Primary);
    return std::string(kFalhaGeral);
}
}  // namespace

TDbError DescribeDbError(const TDbError& e, const TBoundStatement& statement) {
    // Keeps a second call from rewording a finished text; the final true below sets that mark.
    if (e.InOurWords()) return e;
    // Only the text changes: state, lost and may-have-run flags and diagnostics are carried over,
    // so callers can still decide by them.
    return TDbError(OurWords(e, statement), e.SqlState(), e.ConnectionLost(), e.MayHaveRun(), e.Diag(), true);
}

std::string AnswerText(const std::exception& e) {
    // The cast goes through a pointer so that other exception types give null instead of throwing.
    // The temporary error lives until its what() has been copied into the returned string.
    if (const auto* db = dynamic_cast<const TDbError*>(&e); db && !db->InOurWords()) return DescribeDbError(*db).what();
    return JsonErrorText(e);
}
