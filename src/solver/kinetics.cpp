// kinetics.cpp — rate evaluation over the program's mechanism.
#include "kinetics.h"

#include "mechanism.h"

void save_initial_concentrations(List species) {
  for (ListNode* node = list_next(species, nullptr); node != nullptr;
       node = list_next(species, node)) {
    Species* s = static_cast<Species*>(node->element);
    s->initial_concentration = s->concentration;
  }
}
