// The shared library's own translation unit; the kha_* interface comes from
// the engine objects linked in whole.
#include "kyo_zorva_asr.h"
