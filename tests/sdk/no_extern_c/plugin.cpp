// Load without extern "C": without the prototypes it would be exported as
// the C++ name _Z4LoadPK12_LoadParmsInP13_LoadParmsOut, which the core never
// finds.
#include <dvrcore/plugin_abi.h>

int32_t Load(const _LoadParmsIn *, _LoadParmsOut *out) {
    out->pluginId = 0x00730000u;
    return 0;
}
