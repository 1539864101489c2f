#include "http/json_syntax.h"

namespace kyo::http {

namespace {

bool isBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

bool isDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

bool isHexDigit(char ch)
{
    return isDigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

} // namespace

bool JsonSyntax::take(QByteArrayView bytes)
{
    for (const char ch : bytes) {
        if (!step(ch)) {
            state = State::Failed;
            open.clear();
            return false;
        }
    }
    return !failed();
}

bool JsonSyntax::whole() const
{
    if (!open.isEmpty())
        return false;
    switch (state) {
    case State::AfterValue:
    // A number ends where something else begins, or with the text.
    case State::Zero:
    case State::Integer:
    case State::Fraction:
    case State::ExponentDigits:
        return true;
    default:
        return false;
    }
}

bool JsonSyntax::beginValue(char ch)
{
    switch (ch) {
    case '{':
        open.append('{');
        state = State::NameOrClose;
        return true;
    case '[':
        open.append('[');
        state = State::ValueOrClose;
        return true;
    case '"':
        stringIsName = false;
        state = State::String;
        return true;
    case '-':
        state = State::Minus;
        return true;
    case '0':
        state = State::Zero;
        return true;
    case 't':
        literalLeft = "rue";
        state = State::Literal;
        return true;
    case 'f':
        literalLeft = "alse";
        state = State::Literal;
        return true;
    case 'n':
        literalLeft = "ull";
        state = State::Literal;
        return true;
    default:
        if (ch >= '1' && ch <= '9') {
            state = State::Integer;
            return true;
        }
        return false;
    }
}

void JsonSyntax::endValue()
{
    state = State::AfterValue;
}

bool JsonSyntax::step(char ch)
{
    switch (state) {
    case State::Value:
        return isBlank(ch) || beginValue(ch);
    case State::ValueOrClose:
        if (isBlank(ch))
            return true;
        if (ch == ']') {
            open.chop(1);
            endValue();
            return true;
        }
        return beginValue(ch);
    case State::NameOrClose:
    case State::Name:
        if (isBlank(ch))
            return true;
        if (ch == '}' && state == State::NameOrClose) {
            open.chop(1);
            endValue();
            return true;
        }
        if (ch != '"')
            return false;
        stringIsName = true;
        state = State::String;
        return true;
    case State::Colon:
        if (isBlank(ch))
            return true;
        if (ch != ':')
            return false;
        state = State::Value;
        return true;
    case State::AfterValue:
        if (isBlank(ch))
            return true;
        // The text's value is whole: only blanks may follow it.
        if (open.isEmpty())
            return false;
        if (ch == ',') {
            state = inObject() ? State::Name : State::Value;
            return true;
        }
        if (ch == (inObject() ? '}' : ']')) {
            open.chop(1);
            endValue();
            return true;
        }
        return false;
    case State::String:
        if (ch == '"') {
            if (stringIsName)
                state = State::Colon;
            else
                endValue();
            return true;
        }
        if (ch == '\\') {
            state = State::Escape;
            return true;
        }
        // Control characters are written escaped.
        return static_cast<unsigned char>(ch) >= 0x20;
    case State::Escape:
        if (ch == 'u') {
            hexLeft = 4;
            state = State::Unicode;
            return true;
        }
        state = State::String;
        return ch == '"' || ch == '\\' || ch == '/' || ch == 'b' || ch == 'f' || ch == 'n' || ch == 'r' || ch == 't';
    case State::Unicode:
        if (!isHexDigit(ch))
            return false;
        if (--hexLeft == 0)
            state = State::String;
        return true;
    case State::Literal:
        if (ch != *literalLeft)
            return false;
        if (*++literalLeft == '\0')
            endValue();
        return true;
    case State::Minus:
        if (ch == '0')
            state = State::Zero;
        else if (ch >= '1' && ch <= '9')
            state = State::Integer;
        else
            return false;
        return true;
    case State::Zero:
    case State::Integer:
    case State::Fraction:
        if (isDigit(ch) && state != State::Zero)
            return true;
        if (ch == '.' && state != State::Fraction) {
            state = State::Point;
            return true;
        }
        if (ch == 'e' || ch == 'E') {
            state = State::Exponent;
            return true;
        }
        endValue();
        return step(ch);
    case State::Point:
        if (!isDigit(ch))
            return false;
        state = State::Fraction;
        return true;
    case State::Exponent:
        if (ch == '+' || ch == '-') {
            state = State::ExponentSign;
            return true;
        }
        [[fallthrough]];
    case State::ExponentSign:
        if (!isDigit(ch))
            return false;
        state = State::ExponentDigits;
        return true;
    case State::ExponentDigits:
        if (isDigit(ch))
            return true;
        endValue();
        return step(ch);
    case State::Failed:
        return false;
    }
    return false;
}

} // namespace kyo::http
