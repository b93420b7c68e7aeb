/*
 * Turns three environment variables into a TestSettings value, looking them up through the
 * function it is given and stopping at the first malformed one.
 */
#include "app/program/settings.hpp"

#include "ruvo-dns/endpoint_info.hpp"

namespace pontivax_app {

std::expected<TestSettings, std::string> test_settings(bool automation, const util::os::Getenv& env) {
  TestSettings out;
  // Returns before the first lookup, so a malformed variable cannot fail a run without automation.
  if (!automation) return out;
  if (auto v = env("PONTIVAX_TEST_DIALOG"); v && !v->empty()) out.dialog_answers = std::filesystem::path(*v);
  if (auto v = env("PONTIVAX_TEST_BIND"); v && !v->empty()) {
    auto addr = ruvo_dns::parse_socket_addr(*v);
    if (!addr) return std::unexpected("PONTIVAX_TEST_BIND: adresse invalide : " + *v);
    out.bind_addr = *addr;
  }
  if (auto v = env("PONTIVAX_TEST_RELAYS"); v && !v->empty()) {
    if (*v != "off") return std::unexpected("PONTIVAX_TEST_RELAYS: valeur inconnue : " + *v);
    out.relay = pontivax_core::RelayDisabled{};
  }
  return out;
}

}  // namespace pontivax_app
