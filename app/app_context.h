#pragma once

#include "store/config_file.h"
#include "store/mapping_table.h"
#include "support/conversion_routines.h"
#include "support/digest_routines.h"
#include "support/gbk_text.h"
#include "support/thread_helper.h"

#include <memory>

// The process-wide objects: made once by initGlobals before the window
// exists, released once by releaseGlobals after it is gone.
struct AppContext {
    std::unique_ptr<MappingTable> mappingTable;
    std::unique_ptr<ThreadHelper> threadHelper;
    std::unique_ptr<DigestRoutines> digestRoutines;
    std::unique_ptr<ConversionRoutines> conversionRoutines;
    GbkText configFilePath;
    // Whether the commands may save configFilePath: set by the start-up load.
    ConfigFileState configFileState;
};

AppContext initGlobals();
void releaseGlobals(AppContext& context);
