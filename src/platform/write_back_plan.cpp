/*
 * Picks the method by a chain of tests where the first that holds decides, from the facts alone,
 * so asking again is harmless.
 */
#include "platform/write_back_plan.hpp"

namespace prefixed_replace {

WriteBackPlan plan_write_back(const WriteBackFacts& facts) {
  using enum WriteBackMethod;
  using enum WriteBackReason;
  if (!facts.regular) return {write_through, not_a_regular_file};
  // From here to mount_point the order changes only the reason: two links on a mount point give
  // in_place, several_hard_links.
  if (facts.link_count > 1) return {in_place, several_hard_links};
  if (facts.attributes_not_copyable) return {in_place, attributes_not_copyable};
  if (facts.alternate_data_streams) return {in_place, alternate_data_streams};
  if (!facts.security_copyable) return {in_place, security_not_copyable};
  if (!facts.owner_restorable) return {in_place, owner_not_restorable};
  if (facts.folder_cannot_be_flushed) return {in_place, folder_cannot_be_flushed};
  if (facts.folder_refuses_temporary) return {in_place, folder_refuses_temporary};
  if (facts.mount_point) return {in_place, mount_point};
  return {rename_over, plain_file};
}

}  // namespace prefixed_replace
