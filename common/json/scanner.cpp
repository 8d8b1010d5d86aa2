// The scanner record, its operations and the states of standard JSON with the
// dialect's additions at this level: single-quoted strings, unquoted object
// keys, numbers with a leading "+" or ".", hexadecimal numbers and the end of
// constructor arguments. The dialect's keywords, constructors and regular
// expressions are in extended.cpp.
#include "common/json/scanner.h"

#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>

#include "common/format/format.h"
#include "common/json/states.h"

namespace qtools::json {

namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
constexpr const char* kInvalidUse = "json: invalid use of scanner\n";

// The first byte of an unquoted object key; later bytes may also be digits.
bool isKeyStart(int c) { return c == '$' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A byte inside a string delimited by `quote`; `escape` follows a backslash.
int inQuoted(scanner& s, int c, int quote, stateFn escape) {
  if (c == quote) return moveTo(s, stateEndValue, codeContinue);
  if (c == '\\') return moveTo(s, escape, codeContinue);
  if (c < 0x20) return s.error(c, "in string literal");
  return codeContinue;
}

}  // namespace

// ---- the scanner's operations

void scanner::reset() {
  step = stateBeginValue;
  parseState.clear();
  err.reset();
  redo = false;
  endTop = false;
}

int scanner::eof() {
  if (err) return codeError;
  if (endTop) return codeEnd;
  // A space lets a number or keyword that ends with the input complete.
  step(*this, ' ');
  // A bare MinKey or MaxKey takes white space as part of its literal while it
  // waits for an optional "()"; at the end of the input it is complete.
  if (!err && step == state(stateOptionalConstructor)) stateEndValue(*this, ' ');
  if (endTop) return codeEnd;
  if (!err) err = SyntaxError{std::string(kUnexpectedEnd), bytes};
  return codeError;
}

void scanner::pushParseState(int p) { parseState.push_back(p); }

void scanner::popParseState() {
  parseState.pop_back();
  redo = false;
  if (parseState.empty()) {
    step = stateEndTop;
    endTop = true;
  } else {
    step = stateEndValue;
  }
}

int scanner::error(int c, std::string_view context) {
  step = stateError;
  err = SyntaxError{format::Sprintf("invalid character %s %s", quoteChar(c), context), bytes};
  return codeError;
}

void scanner::undo(int code) {
  if (redo) {
    // Two undos without a step between them: a caller error, never input.
    std::fputs(kInvalidUse, stderr);
    std::abort();
  }
  redoCode = code;
  redoState = step;
  step = stateRedo;
  redo = true;
}

std::string quoteChar(int c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  // The formatter's %q writes DEL as \x7f; a message writes it as \u007f,
  // like the other non-printable code points from DEL up.
  if (c == 0x7F) return R"('\u007f')";
  // The byte stands for the code point of its value: 128 to 255 are U+0080 to U+00FF.
  utf8proc_uint8_t utf8[4];
  const auto len = utf8proc_encode_char(c, utf8);
  const std::string quoted = format::Quote(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len)));
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

int state::matchLetter(scanner& s, int c) const {
  // This state is s.step itself: read what it holds before replacing it.
  const char letter = rest_.front();
  if (c != static_cast<unsigned char>(letter)) {
    return s.error(c, format::Sprintf("in literal %v (expecting '%v')", name_, std::string(1, letter)));
  }
  s.step = generateState(name_, rest_.substr(1), fn_);
  return codeContinue;
}

state generateState(std::string_view name, std::string_view rest, stateFn next) {
  if (rest.empty()) return state(next);
  state matcher(next);
  matcher.name_ = name;
  matcher.rest_ = rest;
  return matcher;
}

// ---- helpers shared with the dialect's states

int hexEscapeDigit(scanner& s, int c, stateFn next, int code) {
  if (isHexDigit(c)) return moveTo(s, next, code);
  return s.error(c, "in \\u hexadecimal character escape");
}

int afterBackslash(scanner& s, int c, int quote, stateFn body, stateFn hex, int code) {
  switch (c) {
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case '\\':
    case '/': return moveTo(s, body, code);
    case 'u': return moveTo(s, hex, code);
    default: break;
  }
  if (c == quote) return moveTo(s, body, code);
  return s.error(c, "in string escape code");
}

// ---- values and structure

int stateBeginValue(scanner& s, int c) {
  if (isSpace(c)) return codeSkipSpace;
  switch (c) {
    case '{':
      s.pushParseState(inObjectKey);
      return moveTo(s, stateBeginStringOrEmpty, codeBeginObject);
    case '[':
      s.pushParseState(inArrayValue);
      return moveTo(s, stateBeginValueOrEmpty, codeBeginArray);
    case '"': return moveTo(s, stateInString, codeBeginLiteral);
    case '\'': return moveTo(s, stateInSingleQuotedString, codeBeginLiteral);
    case '+':
    case '-': return moveTo(s, stateSign, codeBeginLiteral);
    case '0': return moveTo(s, state0, codeBeginLiteral);
    case '.': return moveTo(s, stateDot, codeBeginLiteral);
    case 't': return moveTo(s, stateT, codeBeginLiteral);
    case 'f': return moveTo(s, stateF, codeBeginLiteral);
    case 'n': return moveTo(s, stateN, codeBeginLiteral);
    default: break;
  }
  if (c >= '1' && c <= '9') return moveTo(s, state1, codeBeginLiteral);
  return stateBeginExtendedValue(s, c);
}

int stateBeginValueOrEmpty(scanner& s, int c) {
  if (isSpace(c)) return codeSkipSpace;
  if (c == ']') return stateEndValue(s, c);
  return stateBeginValue(s, c);
}

int stateBeginStringOrEmpty(scanner& s, int c) {
  if (isSpace(c)) return codeSkipSpace;
  if (c == '}') {
    s.parseState.back() = inObjectValue;
    return stateEndValue(s, c);
  }
  return stateBeginString(s, c);
}

int stateBeginString(scanner& s, int c) {
  if (isSpace(c)) return codeSkipSpace;
  if (c == '"') return moveTo(s, stateInString, codeBeginLiteral);
  if (c == '\'') return moveTo(s, stateInSingleQuotedString, codeBeginLiteral);
  if (isKeyStart(c)) return moveTo(s, stateInUnquotedString, codeBeginLiteral);
  return s.error(c, "looking for beginning of object key string");
}

int stateInUnquotedString(scanner& s, int c) {
  if (isKeyStart(c) || isDigit(c)) return codeContinue;
  return stateEndValue(s, c);
}

int stateEndValue(scanner& s, int c) {
  if (s.parseState.empty()) {
    s.step = stateEndTop;
    s.endTop = true;
    return stateEndTop(s, c);
  }
  if (isSpace(c)) return moveTo(s, stateEndValue, codeSkipSpace);
  int& top = s.parseState.back();
  if (top == inObjectKey) {
    if (c != ':') return s.error(c, "after object key");
    top = inObjectValue;
    return moveTo(s, stateBeginValue, codeObjectKey);
  }
  if (top == inObjectValue) {
    if (c == ',') {
      top = inObjectKey;
      return moveTo(s, stateBeginString, codeObjectValue);
    }
    if (c != '}') return s.error(c, "after object key:value pair");
    s.popParseState();
    return codeEndObject;
  }
  if (top == inArrayValue) {
    if (c == ',') return moveTo(s, stateBeginValue, codeArrayValue);
    if (c != ']') return s.error(c, "after array element");
    s.popParseState();
    return codeEndArray;
  }
  // inCtorArgs
  if (c == ',') return moveTo(s, stateBeginValue, codeCtorArg);
  if (c != ')') return s.error(c, "after constructor argument");
  s.popParseState();
  return codeEndCtor;
}

int stateEndTop(scanner& s, int c) {
  // The error surfaces on the next byte or at eof; this byte still ends the value.
  if (!isSpace(c)) s.error(c, "after top-level value");
  return codeEnd;
}

// ---- strings

int stateInString(scanner& s, int c) { return inQuoted(s, c, '"', stateInStringEsc); }
int stateInStringEsc(scanner& s, int c) {
  return afterBackslash(s, c, '"', stateInString, stateInStringEscU, codeContinue);
}
int stateInStringEscU(scanner& s, int c) { return hexEscapeDigit(s, c, stateInStringEscU1, codeContinue); }
int stateInStringEscU1(scanner& s, int c) { return hexEscapeDigit(s, c, stateInStringEscU12, codeContinue); }
int stateInStringEscU12(scanner& s, int c) { return hexEscapeDigit(s, c, stateInStringEscU123, codeContinue); }
int stateInStringEscU123(scanner& s, int c) { return hexEscapeDigit(s, c, stateInString, codeContinue); }

int stateInSingleQuotedString(scanner& s, int c) { return inQuoted(s, c, '\'', stateInSingleQuotedStringEsc); }
int stateInSingleQuotedStringEsc(scanner& s, int c) {
  return afterBackslash(s, c, '\'', stateInSingleQuotedString, stateInSingleQuotedStringEscU, codeContinue);
}
int stateInSingleQuotedStringEscU(scanner& s, int c) {
  return hexEscapeDigit(s, c, stateInSingleQuotedStringEscU1, codeContinue);
}
int stateInSingleQuotedStringEscU1(scanner& s, int c) {
  return hexEscapeDigit(s, c, stateInSingleQuotedStringEscU12, codeContinue);
}
int stateInSingleQuotedStringEscU12(scanner& s, int c) {
  return hexEscapeDigit(s, c, stateInSingleQuotedStringEscU123, codeContinue);
}
int stateInSingleQuotedStringEscU123(scanner& s, int c) {
  return hexEscapeDigit(s, c, stateInSingleQuotedString, codeContinue);
}

// ---- numbers

int stateSign(scanner& s, int c) {
  if (c == '0') return moveTo(s, state0, codeContinue);
  if (c == '.') return moveTo(s, stateDot, codeContinue);
  if (c >= '1' && c <= '9') return moveTo(s, state1, codeContinue);
  if (c == 'I') return moveTo(s, stateI, codeContinue);
  return s.error(c, "in numeric literal");
}

int state1(scanner& s, int c) {
  if (isDigit(c)) return codeContinue;
  return state0(s, c);
}

int state0(scanner& s, int c) {
  if (c == '.') return moveTo(s, stateDot, codeContinue);
  if (c == 'e' || c == 'E') return moveTo(s, stateE, codeContinue);
  if (c == 'x' || c == 'X') return moveTo(s, stateHex, codeContinue);
  return stateEndValue(s, c);
}

int stateHex(scanner& s, int c) {
  if (isHexDigit(c)) return codeContinue;
  return stateEndValue(s, c);
}

int stateDot(scanner& s, int c) {
  if (isDigit(c)) return moveTo(s, stateDot0, codeContinue);
  return s.error(c, "after decimal point in numeric literal");
}

int stateDot0(scanner& s, int c) {
  if (isDigit(c)) return codeContinue;
  if (c == 'e' || c == 'E') return moveTo(s, stateE, codeContinue);
  return stateEndValue(s, c);
}

int stateE(scanner& s, int c) {
  if (c == '+' || c == '-') return moveTo(s, stateESign, codeContinue);
  return stateESign(s, c);
}

int stateESign(scanner& s, int c) {
  if (isDigit(c)) return moveTo(s, stateE0, codeContinue);
  return s.error(c, "in exponent of numeric literal");
}

int stateE0(scanner& s, int c) {
  if (isDigit(c)) return codeContinue;
  return stateEndValue(s, c);
}

// ---- true, false, null (and the "n" of "new")

int stateT(scanner& s, int c) { return expectLetter(s, c, 'r', stateTr, "in literal true (expecting 'r')"); }
int stateTr(scanner& s, int c) { return expectLetter(s, c, 'u', stateTru, "in literal true (expecting 'u')"); }
int stateTru(scanner& s, int c) { return expectLetter(s, c, 'e', stateEndValue, "in literal true (expecting 'e')"); }
int stateF(scanner& s, int c) { return expectLetter(s, c, 'a', stateFa, "in literal false (expecting 'a')"); }
int stateFa(scanner& s, int c) { return expectLetter(s, c, 'l', stateFal, "in literal false (expecting 'l')"); }
int stateFal(scanner& s, int c) { return expectLetter(s, c, 's', stateFals, "in literal false (expecting 's')"); }
int stateFals(scanner& s, int c) {
  return expectLetter(s, c, 'e', stateEndValue, "in literal false (expecting 'e')");
}
int stateN(scanner& s, int c) {
  if (c == 'e') return moveTo(s, stateNe, codeContinue);
  if (c == 'u') return moveTo(s, stateNu, codeContinue);
  return s.error(c, "in literal new or null (expecting 'e' or 'u')");
}
int stateNu(scanner& s, int c) { return expectLetter(s, c, 'l', stateNul, "in literal null (expecting 'l')"); }
int stateNul(scanner& s, int c) { return expectLetter(s, c, 'l', stateEndValue, "in literal null (expecting 'l')"); }

// ---- error and redo

int stateError(scanner&, int) { return codeError; }

int stateRedo(scanner& s, int) {
  s.redo = false;
  s.step = s.redoState;
  return s.redoCode;
}

}  // namespace qtools::json
