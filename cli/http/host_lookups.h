// Host-name look-ups left running. Qt looks names up on threads of its own
// that cannot be stopped once the system's resolver is called, and the
// application object waits for them when it is destroyed: a request given
// up while a look-up ran (its time ran out) notes it here, so that the
// program can end at once rather than when the resolver gives up.
#pragma once

namespace kyo::http {

void noteLookupLeftRunning();
bool lookupLeftRunning();

} // namespace kyo::http
