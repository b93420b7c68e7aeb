#pragma once
// NetnsPair now lives with the other namespace helpers; this header stays
// so that older includes still build.
#include "testing/netns/netns.hpp"
