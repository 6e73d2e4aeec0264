// A low floor that reaches up: what the floors check must refuse.
#pragma once
#include "os/os.h"
