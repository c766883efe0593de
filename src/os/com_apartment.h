#pragma once
// A per-thread apartment record standing in for COM initialisation: the
// program's apartment rules (S_OK / S_FALSE / RPC_E_CHANGED_MODE and the
// balancing uninitialise) stay real and testable without COM itself.
#include "os/hresult.h"

namespace halvit::os {

enum class Apartment { none, singleThreaded, multiThreaded };

// Joins the calling thread to `kind`: S_OK on the first join, S_FALSE when
// already in that apartment (the count goes up), RPC_E_CHANGED_MODE when the
// thread is in the other one (nothing changes).
HRESULT comInitialize(Apartment kind);
// Balances one successful comInitialize; the thread leaves its apartment
// when the count reaches zero.
void comUninitialize();
Apartment currentApartment();
int apartmentInitCount();

}  // namespace halvit::os
