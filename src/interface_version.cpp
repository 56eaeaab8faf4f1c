#include "darozo32.h"

extern "C" {

int16_t DAROZO32_CALL VexaIoVersion(void)
{
    return DAROZO32_INTERFACE_VERSION;
}

} // extern "C"
