// The same as wdm.h, under the name drivers also include.
#pragma once

#include <wdm.h>
