#pragma once
// The device id a burn writes into a device beside its address.

#include <string>

#include "runtime/bt_address.h"
#include "runtime/json.h"

namespace corvane {

// The device id for `address` from a settings map: customer_code (6),
// product_code (6), chip_model (10) and product_model (16), each padded with
// "-" (a longer one is kept whole), the address's twelve digits, a stamp of
// six digits (the milliseconds of the clock modulo 10^6 in factory mode,
// "000000" otherwise) and "--------".
std::string compose_device_id(const json& settings, const bt_address& address);

}  // namespace corvane
