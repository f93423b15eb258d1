// <dbt.h> as Windows programs include it.
#pragma once

#include <w32/dbt.h>
