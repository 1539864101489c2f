// Whose the body of an answer to a plain request through an HTTP proxy is,
// when its head cannot tell (plainAnswerSource: Unsure). Kyo's own errors
// are JSON: a body that begins with "{" or "[" (after blanks and a UTF-8
// byte-order mark) is Kyo's only when it is JSON, and any other is the
// proxy's as soon as its first character came. A body whose
// Content-Encoding is gzip or deflate is looked at decoded.
#pragma once

#include "http/json_syntax.h"
#include "http/proxy_connect.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

namespace kyo::http {

// How much of a held body there is to look at.
enum class HeldEnd {
    Open,  // more may come
    Whole, // the body ended: all of it came
    Cut,   // no more will be looked at: it broke off, its bound filled, or
           // the caller stopped waiting
};

class HeldBody {
public:
    explicit HeldBody(const QByteArray &coding);
    ~HeldBody();
    HeldBody(const HeldBody &) = delete;
    HeldBody &operator=(const HeldBody &) = delete;

    // Looks at the next bytes of the body, as they were sent.
    void take(QByteArrayView bytes);
    // Whose the body is from what came, given how much of it there is:
    // Unsure while it cannot tell and more may come. JSON that came whole
    // is Kyo's, and so is a body that begins as JSON and is cut, or whose
    // look ran past maxLooked decoded bytes (only its start tells then). A
    // body with nothing but blanks is the proxy's once no more comes.
    PlainAnswer source(HeldEnd end) const;

    // The most of a body's text (decoded, when compressed) looked at.
    static constexpr qsizetype maxLooked = 65536;

private:
    enum class Start { Blank, Json, Other };
    struct Inflater;

    // The body's text (decoded), before and after its byte-order mark.
    void look(QByteArrayView text);
    void see(QByteArrayView text);
    void inflate(QByteArrayView bytes);
    bool decided() const;

    bool compressed = false;
    std::unique_ptr<Inflater> inflater; // for a compressed body
    bool corrupt = false;               // the compressed bytes do not decode
    QByteArray first;                   // the first bytes, while they may be a byte-order mark
    bool markPassed = false;
    Start start = Start::Blank;
    JsonSyntax syntax;
    qsizetype looked = 0;
    bool lookedOut = false; // past maxLooked
};

// The same for a body given at once.
PlainAnswer plainAnswerSource(const QByteArray &body, const QByteArray &coding, HeldEnd end);

} // namespace kyo::http
