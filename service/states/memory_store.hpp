// The store of states kept in memory only: every change is decided at once.
#pragma once

#include "service/states/state_store.hpp"

namespace corvane {

// The one memory store, which every bank has until it is given another. It holds nothing: a
// change is made by the bank itself as it submits it, a read is never held, and the tags are
// marked with the process's start mark.
state_store& memoryStore();

}  // namespace corvane
