// Small JSON helpers shared by the bridge's line handling and the protocol
// handler.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QString>

namespace KyoCliMcp {

// The JSON value the bytes spell (read as the only element of "[" bytes "]"),
// undefined when they spell no single value.
QJsonValue parseJsonFragment(const QByteArray &bytes);
// A finite number without fractional part, whatever its magnitude.
bool isWholeNumber(const QJsonValue &value);
// Non-empty and only U+0021 to U+007E.
bool isVisibleAscii(const QString &text);
// The value as compact JSON text (objects and arrays; scalars as their literal).
QByteArray compactJson(const QJsonValue &value);
// Makes room for `needed` bytes, at least doubling the capacity when it
// grows, so that many appends to one large buffer copy it only a few times.
void reserveGrowing(QByteArray &bytes, qsizetype needed);
// Nothing but white space (without copying the bytes).
bool isBlank(QByteArrayView bytes);
// A string or a whole number: the form of a usable JSON-RPC id.
bool isUsableId(const QJsonValue &value);
// Two usable ids are the same: strings by text, numbers by value.
bool sameRequestId(const QJsonValue &a, const QJsonValue &b);
// A usable id as a key: two ids are the same (sameRequestId) exactly when
// their keys are equal.
QByteArray requestIdKey(const QJsonValue &id);

} // namespace KyoCliMcp
