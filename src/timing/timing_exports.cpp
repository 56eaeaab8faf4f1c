#include "darozo32.h"

#include "counter_slice.hpp"
#include "clock.hpp"

using darozo::timing::sampleSlice;

extern "C" {

int32_t DAROZO32_CALL QueryCounter(int16_t offset)
{
    return sampleSlice(darozo::timing::readCounter, offset);
}

int32_t DAROZO32_CALL QueryFrequency(int16_t offset)
{
    return sampleSlice(darozo::timing::readFrequency, offset);
}

} // extern "C"
