// The scanner's state operations, shared between the core states of standard
// JSON (scanner.cpp) and the extended dialect's states (extended.cpp), with
// the small byte tests and transitions both use. Callers of the scanner do
// not name states: they call scanner::step.
#pragma once

#include "common/json/scanner.h"

namespace qtools::json {

// Core: values and structure.
int stateBeginValue(scanner& s, int c);          // a value is expected
int stateBeginValueOrEmpty(scanner& s, int c);   // just after "["
int stateBeginStringOrEmpty(scanner& s, int c);  // just after "{"
int stateBeginString(scanner& s, int c);         // an object key is expected
int stateInUnquotedString(scanner& s, int c);    // in an unquoted key
int stateEndValue(scanner& s, int c);            // a value has just ended
int stateEndTop(scanner& s, int c);              // the top-level value is complete

// Core: strings in double and in single quotes.
int stateInString(scanner& s, int c);
int stateInStringEsc(scanner& s, int c);
int stateInStringEscU(scanner& s, int c);
int stateInStringEscU1(scanner& s, int c);
int stateInStringEscU12(scanner& s, int c);
int stateInStringEscU123(scanner& s, int c);
int stateInSingleQuotedString(scanner& s, int c);
int stateInSingleQuotedStringEsc(scanner& s, int c);
int stateInSingleQuotedStringEscU(scanner& s, int c);
int stateInSingleQuotedStringEscU1(scanner& s, int c);
int stateInSingleQuotedStringEscU12(scanner& s, int c);
int stateInSingleQuotedStringEscU123(scanner& s, int c);

// Core: numbers.
int stateSign(scanner& s, int c);   // after a leading "+" or "-"
int state1(scanner& s, int c);      // in the integer part, not a lone leading zero
int state0(scanner& s, int c);      // integer part complete
int stateHex(scanner& s, int c);    // after "x" or "X"
int stateDot(scanner& s, int c);    // after the decimal point
int stateDot0(scanner& s, int c);   // in the fraction
int stateE(scanner& s, int c);      // after "e" or "E"
int stateESign(scanner& s, int c);  // after the exponent's sign
int stateE0(scanner& s, int c);     // in the exponent

// Core: the literals true, false and null.
int stateT(scanner& s, int c);
int stateTr(scanner& s, int c);
int stateTru(scanner& s, int c);
int stateF(scanner& s, int c);
int stateFa(scanner& s, int c);
int stateFal(scanner& s, int c);
int stateFals(scanner& s, int c);
int stateN(scanner& s, int c);
int stateNu(scanner& s, int c);
int stateNul(scanner& s, int c);

// Core: after an error, and after an undo.
int stateError(scanner& s, int c);
int stateRedo(scanner& s, int c);

// Dialect: the extended value start and the keywords.
int stateBeginExtendedValue(scanner& s, int c);
int stateB(scanner& s, int c);
int stateD(scanner& s, int c);
int stateDa(scanner& s, int c);
int stateDat(scanner& s, int c);
int stateDB(scanner& s, int c);
int stateDBR(scanner& s, int c);
int stateDBP(scanner& s, int c);
int stateDb(scanner& s, int c);
int stateI(scanner& s, int c);
int stateIn(scanner& s, int c);
int stateIS(scanner& s, int c);
int stateISO(scanner& s, int c);
int stateM(scanner& s, int c);
int stateUpperMa(scanner& s, int c);
int stateUpperMi(scanner& s, int c);
int stateUpperN(scanner& s, int c);
int stateUpperNa(scanner& s, int c);
int stateUpperNu(scanner& s, int c);
int stateUpperNumber(scanner& s, int c);
int stateNumberUpperN(scanner& s, int c);
int stateO(scanner& s, int c);
int stateR(scanner& s, int c);
int stateUpperT(scanner& s, int c);
int stateU(scanner& s, int c);
int stateNe(scanner& s, int c);
int stateNew(scanner& s, int c);
int stateBeginObjectValue(scanner& s, int c);  // after "new" and its white space

// Dialect: constructor calls and the optional "()" of MinKey and MaxKey.
int stateConstructor(scanner& s, int c);
int stateBeginCtorOrEmpty(scanner& s, int c);
int stateOptionalConstructor(scanner& s, int c);
int stateInParen(scanner& s, int c);

// Dialect: regular-expression literals.
int stateInRegexpPattern(scanner& s, int c);
int stateInRegexpPatternEsc(scanner& s, int c);
int stateInRegexpPatternEscU(scanner& s, int c);
int stateInRegexpPatternEscU1(scanner& s, int c);
int stateInRegexpPatternEscU12(scanner& s, int c);
int stateInRegexpPatternEscU123(scanner& s, int c);
int stateInRegexpOptions(scanner& s, int c);

// Byte classes. White space is exactly space, tab, carriage return and line feed.
inline bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool isDigit(int c) { return c >= '0' && c <= '9'; }
inline bool isHexDigit(int c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// Installs `next` and returns `code`: the "→ next, code" of a transition.
inline int moveTo(scanner& s, stateFn next, int code) {
  s.step = next;
  return code;
}

/// One expected letter: on `letter` moves to `next` with codeContinue, otherwise records `context`.
inline int expectLetter(scanner& s, int c, int letter, stateFn next, std::string_view context) {
  return c == letter ? moveTo(s, next, codeContinue) : s.error(c, context);
}

/// Moves to the matcher of the letters `rest` of keyword `name`, which ends in `next`.
inline int continueKeyword(scanner& s, std::string_view name, std::string_view rest, stateFn next) {
  s.step = generateState(name, rest, next);
  return codeContinue;
}

/// One expected letter that starts the matcher of the letters `rest` of keyword `name`.
inline int expectKeyword(scanner& s, int c, int letter, std::string_view name, std::string_view rest, stateFn next,
                         std::string_view context) {
  return c == letter ? continueKeyword(s, name, rest, next) : s.error(c, context);
}

/// A hexadecimal digit of a \u escape: moves to `next` with `code`, otherwise records the escape error.
int hexEscapeDigit(scanner& s, int c, stateFn next, int code);

/// The byte after a backslash in a string or pattern delimited by `quote`:
/// the short escapes and `quote` return to `body`, "u" starts the hex digits at `hex`.
int afterBackslash(scanner& s, int c, int quote, stateFn body, stateFn hex, int code);

}  // namespace qtools::json
