// Whether bytes are one JSON text (RFC 8259: a value, blanks around it),
// read a piece at a time without keeping the text: a body can be told to be
// JSON, or not, as it arrives. Only the syntax is checked (strings are not
// checked to be UTF-8, nor names to be unique).
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace kyo::http {

class JsonSyntax {
public:
    // Reads the next bytes of the text. False once what was read can no
    // longer be the start of a JSON text (nothing more is read then).
    bool take(QByteArrayView bytes);
    // What was read is a whole JSON text (nothing but blanks may follow).
    bool whole() const;
    // What was read is the start of no JSON text.
    bool failed() const { return state == State::Failed; }

private:
    enum class State : unsigned char {
        Value,        // a value must come
        ValueOrClose, // after "[": a value or "]"
        NameOrClose,  // after "{": a name or "}"
        Name,         // after "," in an object
        Colon,        // after a name
        AfterValue,   // ",", a closing bracket, or the end
        String,
        Escape,  // after "\" in a string
        Unicode, // the hex digits after "\u"
        Literal, // inside true, false or null
        Minus,   // "-" of a number
        Zero,    // a number's integer part that is "0"
        Integer,
        Point,    // "." of a number
        Fraction,
        Exponent, // "e" or "E"
        ExponentSign,
        ExponentDigits,
        Failed,
    };

    bool step(char ch);
    bool beginValue(char ch);
    void endValue();
    bool inObject() const { return !open.isEmpty() && open.back() == '{'; }

    State state = State::Value;
    // The arrays and objects open, innermost last ("[" or "{").
    QByteArray open;
    bool stringIsName = false;
    int hexLeft = 0;
    const char *literalLeft = nullptr; // what is still to come of a literal
};

} // namespace kyo::http
