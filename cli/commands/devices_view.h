// The picture of the person's computers and the devices that send work here.
#pragma once

#include <QJsonObject>

namespace kyo {

// Prints the view on outputStream and flushes.
void renderDevicesView(const QJsonObject &reply);

} // namespace kyo
