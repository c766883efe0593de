/*
 * Keeps an apartment kind and a join count for each thread. Repeat joins of the same kind only
 * raise the count, and the last matching comUninitialize puts the kind back to none.
 */
#include "os/com_apartment.h"

namespace halvit::os {
namespace {
thread_local Apartment tApartment = Apartment::none;
thread_local int tCount = 0;
}  // namespace

HRESULT comInitialize(Apartment kind) {
  if (kind == Apartment::none) return E_INVALIDARG;
  if (tCount == 0) {
    tApartment = kind;
    tCount = 1;
    return S_OK;
  }
  if (tApartment != kind) return RPC_E_CHANGED_MODE;
  ++tCount;
  return S_FALSE;
}

void comUninitialize() {
  if (tCount == 0) return;
  if (--tCount == 0) tApartment = Apartment::none;
}

Apartment currentApartment() { return tApartment; }
int apartmentInitCount() { return tCount; }

}  // namespace halvit::os
