#pragma once

// The counter columns the relay and the refresh write are the list's own.
#include "store/mapping_columns.h"
