// Build-time check: every AMF method we call sits in the vtable slot the
// runtime expects. Exits non-zero (failing the build) on any mismatch.
#include "amf/amf_layout.h"

#include <cstdio>

int main() {
  amf::SlotFact facts[amf::kMaxSlotFacts];
  int count = amf::collectSlotFacts(facts);
  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    if (facts[i].actual != facts[i].expected) {
      std::printf("slot mismatch: %s is in slot %ld, expected %ld\n", facts[i].name,
                  facts[i].actual, facts[i].expected);
      ++wrong;
    }
  }
  std::printf("amf layout: %d slots checked, %d wrong\n", count, wrong);
  return wrong == 0 ? 0 : 1;
}
