#include "BaseLikelihoodTable.h"
