#include "app/app_context.h"

AppContext initGlobals()
{
    AppContext context;
    context.mappingTable = std::make_unique<MappingTable>();
    context.threadHelper = std::make_unique<ThreadHelper>();
    context.digestRoutines = std::make_unique<DigestRoutines>();
    context.conversionRoutines = std::make_unique<ConversionRoutines>();
    return context;
}

void releaseGlobals(AppContext& context)
{
    context.mappingTable.reset();
    if (context.threadHelper) {
        context.threadHelper->release();
        context.threadHelper.reset();
    }
    context.configFilePath.clear();
    context.configFilePath.shrink_to_fit();
    context.configFileState = {};
    if (context.digestRoutines) {
        context.digestRoutines->release();
        context.digestRoutines.reset();
    }
    if (context.conversionRoutines) {
        context.conversionRoutines->release();
        context.conversionRoutines.reset();
    }
}
