// The scanner states of the database's extended JSON dialect: constructors
// with and without "new", MinKey and MaxKey with optional "()", NaN, the
// signed and unsigned Infinity, undefined and regular-expression literals.
// The core hands over to them from the begin-value state, after "ne" and
// after a sign followed by "I".
#include "common/json/states.h"

namespace qtools::json {

// ---- where a dialect value begins

int stateBeginExtendedValue(scanner& s, int c) {
  // The first byte picks the keyword family and enters the state that expects the keyword's second
  // byte. codeBeginLiteral makes the whole keyword one literal. 'N' enters stateUpperN, which
  // allows both NaN and Number; the '/' opens a regular-expression pattern.
  switch (c) {
    case 'u': return moveTo(s, stateU, codeBeginLiteral);
    case 'B': return moveTo(s, stateB, codeBeginLiteral);
    case 'D': return moveTo(s, stateD, codeBeginLiteral);
    case 'I': return moveTo(s, stateI, codeBeginLiteral);
    case 'M': return moveTo(s, stateM, codeBeginLiteral);
    case 'N': return moveTo(s, stateUpperN, codeBeginLiteral);
    case 'O': return moveTo(s, stateO, codeBeginLiteral);
    case 'R': return moveTo(s, stateR, codeBeginLiteral);
    case 'T': return moveTo(s, stateUpperT, codeBeginLiteral);
    case '/': return moveTo(s, stateInRegexpPattern, codeBeginLiteral);
    // Any byte that starts no dialect value ends the scan with an error.
    default: return s.error(c, "looking for beginning of value");
  }
}

// After "new" only the constructors that may follow it can begin.
int stateBeginObjectValue(scanner& s, int c) {
  // The one white-space byte that stateNew required is already taken, so any further white space
  // before the constructor name is skippable rather than part of the literal.
  if (isSpace(c)) return codeSkipSpace;
  // 'u', 'I', 'M' and '/' are missing here, so "new undefined", "new Infinity", "new MinKey" and
  // "new /a/" are errors.
  switch (c) {
    case 'B': return moveTo(s, stateB, codeBeginLiteral);
    case 'D': return moveTo(s, stateD, codeBeginLiteral);
    // 'N' enters stateNumberUpperN, not stateUpperN, so "new NaN" fails at its 'a' while "new
    // NumberLong(...)" passes.
    case 'N': return moveTo(s, stateNumberUpperN, codeBeginLiteral);
    case 'O': return moveTo(s, stateO, codeBeginLiteral);
    case 'R': return moveTo(s, stateR, codeBeginLiteral);
    case 'T': return moveTo(s, stateUpperT, codeBeginLiteral);
    default: return s.error(c, "looking for beginning of value");
  }
}

// ---- keywords

int stateB(scanner& s, int c) {
  // The arguments are the expected next byte, the whole keyword, the part still left after that
  // byte, the state that follows, and the error text. Here "B" has been read, 'i' is expected and
  // "nData" remains. BinData always continues into a constructor call.
  return expectKeyword(s, c, 'i', "BinData", "nData", stateConstructor, "in literal BinData (expecting 'i')");
}

// Reached after "D", and after "ISOD".
int stateD(scanner& s, int c) {
  // Three spellings share this prefix: "Date", "DB..." and the lower-case "Dbref"; the case of the
  // second byte tells 'B' from 'b'. After "ISOD", the 'a' path completes "ISODate".
  if (c == 'a') return moveTo(s, stateDa, codeContinue);
  if (c == 'B') return moveTo(s, stateDB, codeContinue);
  if (c == 'b') return moveTo(s, stateDb, codeContinue);
  return s.error(c, "in literal Date or DBRef (expecting 'a' or 'B')");
}
// Date is matched one letter per state, and its last state is stateConstructor, so both "Date" and
// "ISODate" must be followed by parentheses.
int stateDa(scanner& s, int c) { return expectLetter(s, c, 't', stateDat, "in literal Date (expecting 't')"); }
int stateDat(scanner& s, int c) { return expectLetter(s, c, 'e', stateConstructor, "in literal Date (expecting 'e')"); }
// 'R' continues to DBRef and 'P' to DBPointer.
int stateDB(scanner& s, int c) {
  if (c == 'R') return moveTo(s, stateDBR, codeContinue);
  if (c == 'P') return moveTo(s, stateDBP, codeContinue);
  return s.error(c, "in state DB (expecting 'R or P')");
}
int stateDBR(scanner& s, int c) {
  return expectKeyword(s, c, 'e', "DBRef", "f", stateConstructor, "in literal DBRef (expecting 'e')");
}
int stateDBP(scanner& s, int c) {
  return expectKeyword(s, c, 'o', "DBPointer", "inter", stateConstructor, "in literal DBPointer (expecting 'o')");
}
// The lower-case spelling: after "Db", 'r' then "ef" completes "Dbref".
int stateDb(scanner& s, int c) {
  return expectKeyword(s, c, 'r', "Dbref", "ef", stateConstructor, "in literal Dbref (expecting 'r')");
}

// Reached after "I", and after a sign followed by "I".
int stateI(scanner& s, int c) {
  // 'n' continues to Infinity and 'S' to ISODate.
  if (c == 'n') return moveTo(s, stateIn, codeContinue);
  if (c == 'S') return moveTo(s, stateIS, codeContinue);
  return s.error(c, "in literal Infinity or ISO (expecting 'n' or 'S')");
}
int stateIn(scanner& s, int c) {
  // Infinity moves straight to stateEndValue, so, like NaN and undefined, it takes no parentheses.
  return expectKeyword(s, c, 'f', "Infinity", "inity", stateEndValue, "in literal Infinity (expecting 'f')");
}
// "ISO" is checked letter by letter, then stateD continues with the "ate" of ISODate.
int stateIS(scanner& s, int c) { return expectLetter(s, c, 'O', stateISO, "in literal ISODate (expecting 'O')"); }
int stateISO(scanner& s, int c) { return expectLetter(s, c, 'D', stateD, "in literal ISODate (expecting 'D')"); }

// 'a' continues to MaxKey and 'i' to MinKey.
int stateM(scanner& s, int c) {
  if (c == 'a') return moveTo(s, stateUpperMa, codeContinue);
  if (c == 'i') return moveTo(s, stateUpperMi, codeContinue);
  return s.error(c, "in literal MaxKey or MinKey (expecting 'a' or 'i')");
}
int stateUpperMa(scanner& s, int c) {
  // MaxKey and MinKey end in stateOptionalConstructor, so "MaxKey", "MaxKey()" and "MaxKey ( )"
  // each scan as one value.
  return expectKeyword(s, c, 'x', "MaxKey", "Key", stateOptionalConstructor, "in literal MaxKey (expecting 'x')");
}
int stateUpperMi(scanner& s, int c) {
  return expectKeyword(s, c, 'n', "MinKey", "Key", stateOptionalConstructor, "in literal MinKey (expecting 'n')");
}

// At the start of a value, 'N' may begin either NaN or Number.
int stateUpperN(scanner& s, int c) {
  if (c == 'a') return moveTo(s, stateUpperNa, codeContinue);
  if (c == 'u') return moveTo(s, stateUpperNu, codeContinue);
  return s.error(c, "in literal NaN or Number (expecting 'a' or 'u')");
}
// NaN ends the value at once, with no call.
int stateUpperNa(scanner& s, int c) { return expectLetter(s, c, 'N', stateEndValue, "in literal NaN (expecting 'N')"); }
// The "N" after "new": only NumberInt and NumberLong may follow.
int stateNumberUpperN(scanner& s, int c) {
  // Only 'u' is accepted, which rules out NaN after "new".
  return expectLetter(s, c, 'u', stateUpperNu, "in literal NumberInt or NumberLong (expecting 'u')");
}
int stateUpperNu(scanner& s, int c) {
  // Both ways through "Nu" meet here: 'm' and "ber" lead to stateUpperNumber, which chooses
  // between Int and Long.
  return expectKeyword(s, c, 'm', "Number", "ber", stateUpperNumber, "in literal Number (expecting 'm')");
}
int stateUpperNumber(scanner& s, int c) {
  // No expected byte is passed: 'I' or 'L' has already been checked here, so only the suffix "nt"
  // or "ong" is left to match.
  if (c == 'I') return continueKeyword(s, "NumberInt", "nt", stateConstructor);
  if (c == 'L') return continueKeyword(s, "NumberLong", "ong", stateConstructor);
  return s.error(c, "in literal NumberInt or NumberLong (expecting 'I' or 'L')");
}

int stateO(scanner& s, int c) {
  return expectKeyword(s, c, 'b', "ObjectId", "jectId", stateConstructor, "in literal ObjectId (expecting 'b')");
}
int stateR(scanner& s, int c) {
  return expectKeyword(s, c, 'e', "RegExp", "gExp", stateConstructor, "in literal RegExp (expecting 'e')");
}
int stateUpperT(scanner& s, int c) {
  return expectKeyword(s, c, 'i', "Timestamp", "mestamp", stateConstructor, "in literal Timestamp (expecting 'i')");
}
// undefined ends the value directly, with no parentheses.
int stateU(scanner& s, int c) {
  return expectKeyword(s, c, 'n', "undefined", "defined", stateEndValue, "in literal undefined (expecting 'n')");
}

// Entered after "ne"; a 'w' completes "new".
int stateNe(scanner& s, int c) { return expectLetter(s, c, 'w', stateNew, "in literal new (expecting 'w')"); }
// "new" needs one white-space byte, which belongs to the literal.
int stateNew(scanner& s, int c) {
  // Exactly one white-space byte is taken here as codeContinue, and any further white space is
  // skipped by stateBeginObjectValue. "newDate" is an error.
  if (isSpace(c)) return moveTo(s, stateBeginObjectValue, codeContinue);
  return s.error(c, "expected space after new keyword");
}

// ---- constructor calls

int stateConstructor(scanner& s, int c) {
  // White space between a constructor name and "(" is skipped, as in "Date (".
  if (isSpace(c)) return codeSkipSpace;
  if (c != '(') return s.error(c, "expected '('");
  // Pushing inCtorArgs before the first argument marks the values that follow as constructor
  // arguments. codeBeginCtor reports the opening parenthesis.
  s.pushParseState(inCtorArgs);
  return moveTo(s, stateBeginCtorOrEmpty, codeBeginCtor);
}

int stateBeginCtorOrEmpty(scanner& s, int c) {
  if (isSpace(c)) return codeSkipSpace;
  // An immediate ')' goes to stateEndValue with the same byte, so "ObjectId()" needs no argument.
  // Any other byte starts the first argument through the core begin-value state.
  if (c == ')') return stateEndValue(s, c);
  return stateBeginValue(s, c);
}

// The "()" after MinKey and MaxKey opens no parse state: every byte of it,
// white space included, is part of the keyword's literal.
int stateOptionalConstructor(scanner& s, int c) {
  // White space is reported as codeContinue and the state stays the same, so in "MinKey   ," the
  // spaces belong to the literal and the ',' ends it.
  if (isSpace(c)) return codeContinue;
  if (c == '(') return moveTo(s, stateInParen, codeContinue);
  // Any other byte ends the keyword and is handed to stateEndValue as the byte after the value.
  return stateEndValue(s, c);
}

int stateInParen(scanner& s, int c) {
  if (isSpace(c)) return codeContinue;
  // After ')', the value is complete and the next byte goes to stateEndValue.
  if (c == ')') return moveTo(s, stateEndValue, codeContinue);
  // Anything but white space or ')' inside the parentheses, as in "MinKey(1)", is an error.
  return s.error(c, "expecting ')' as next character");
}

// ---- regular expressions: "/", the pattern, "/", option letters

int stateInRegexpPattern(scanner& s, int c) {
  // An unescaped '/' closes the pattern. That '/' is reported with codeRegexpOptions, like the
  // option letters after it.
  if (c == '/') return moveTo(s, stateInRegexpOptions, codeRegexpOptions);
  // The backslash and the escape after it both count as pattern bytes.
  if (c == '\\') return moveTo(s, stateInRegexpPatternEsc, codeRegexpPattern);
  // Control bytes, line breaks included, are errors. Bytes from 0x80 upward pass as pattern bytes.
  if (c < 0x20) return s.error(c, "in regular expression literal");
  return codeRegexpPattern;
}

// A pattern takes the escapes of a single-quoted string.
int stateInRegexpPatternEsc(scanner& s, int c) {
  return afterBackslash(s, c, '\'', stateInRegexpPattern, stateInRegexpPatternEscU, codeRegexpPattern);
}
int stateInRegexpPatternEscU(scanner& s, int c) {
  return hexEscapeDigit(s, c, stateInRegexpPatternEscU1, codeRegexpPattern);
}
int stateInRegexpPatternEscU1(scanner& s, int c) {
  return hexEscapeDigit(s, c, stateInRegexpPatternEscU12, codeRegexpPattern);
}
int stateInRegexpPatternEscU12(scanner& s, int c) {
  return hexEscapeDigit(s, c, stateInRegexpPatternEscU123, codeRegexpPattern);
}
int stateInRegexpPatternEscU123(scanner& s, int c) {
  return hexEscapeDigit(s, c, stateInRegexpPattern, codeRegexpPattern);
}

int stateInRegexpOptions(scanner& s, int c) {
  // The letters g, i, m and s are accepted in any order and any number, so "/a/gg" passes. Any
  // other byte ends the literal and goes to stateEndValue.
  if (c == 'g' || c == 'i' || c == 'm' || c == 's') return codeRegexpOptions;
  return stateEndValue(s, c);
}

}  // namespace qtools::json
