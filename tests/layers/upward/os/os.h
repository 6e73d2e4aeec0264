#pragma once
#include "base/reaches_up.h"
