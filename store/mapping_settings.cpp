/*
 * Decides automatic start by exact comparison with the text for true.
 */
#include "store/mapping_settings.h"

#include "support/number_text.h"

bool MappingSettings::startsAutomatically() const
{
    return autoStart == textFromBool(true);
}
