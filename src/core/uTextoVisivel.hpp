#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// What a text shows: the code points drawn as nothing and those drawn as blank space, each as one table of ranges.
// The statement import's keys (financeiro.texto_extrato, written from these tables) and the portal's display name
// read them from here, so an invisible spelling of one value is the same value, or refused, on every road.
struct TFaixaUnicode {
    char32_t Primeiro = 0;
    char32_t Ultimo = 0;
};

// Unicode's Default_Ignorable_Code_Point (format controls, joiners, direction marks, variation selectors, tag
// characters, fillers, ranges reserved as invisible) and the interlinear annotation controls.
std::span<const TFaixaUnicode> FaixasInvisiveis();
// Blank space: Unicode's White_Space and the braille blank, which fonts draw as an empty cell. No default-ignorable
// code point is (zero-width space, word joiner, byte-order mark, Mongolian vowel separator, the Hangul fillers): each
// is drawn as nothing where it is supported, so one inside a word leaves the word whole.
std::span<const TFaixaUnicode> FaixasEmBranco();

bool Invisivel(char32_t cp);
bool EmBranco(char32_t cp);
// Whether a text shows nothing: empty, or only blank and invisible code points (bytes that are not UTF-8 show).
bool TextoEmBranco(std::string_view texto);
// A nonspacing or enclosing mark of any script (General_Category Mn or Me): drawn on the character before it.
bool MarcaCombinante(char32_t cp);
// An emoji or pictograph (Extended_Pictographic).
bool Pictografico(char32_t cp);
// A private-use code point (its glyph is whatever a font puts there) or a noncharacter (never meant for interchange).
bool UsoPrivadoOuNaoCaractere(char32_t cp);

// The ranges as one PostgreSQL regular-expression bracket ("[\u00ad\u034f...]").
std::string ClasseSql(std::span<const TFaixaUnicode> faixas);

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF), or 0 when the bytes there are not one.
size_t Utf8SequenceLength(std::string_view s, size_t i);
// The code point of the well-formed UTF-8 sequence at texto[i], advancing i past it; nullopt (i unchanged) when the
// bytes there are not one.
std::optional<char32_t> LerCodigoUtf8(std::string_view texto, size_t& i);
