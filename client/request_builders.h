// Typed builders for every command form the helper allows, so that an
// application never writes a request entry by hand. Each builder answers one
// request entry; a request is an array of entries, run in order.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "dorvan/platform/process_information.h"
#include "dorvan/platform/value.h"

namespace dorvan::client::requests {

using platform::Value;

enum class KillSignal { terminate, kill };

Value readinessProbe();
Value sleepOneSecond();
Value flushDirectoryCache();
Value flushDnsResponderCache();
Value purgeInactiveMemory();
Value spotlightIndexing(bool on);

// launchctl: a service target is "system/<label>" or "gui/<uid>/<label>"; a
// domain is "system" or "gui/<uid>".
Value launchctlDisable(const std::string& serviceTarget);
Value launchctlEnable(const std::string& serviceTarget);
Value launchctlBootout(const std::string& serviceTarget);
Value launchctlPrintDisabledSystem();
Value launchctlBootstrap(const std::string& domain, const std::string& propertyListPath);
Value launchctlLoad(const std::string& propertyListPath);
Value launchctlUnload(const std::string& propertyListPath);

Value quarantineBlock(const std::string& applicationPath);
Value quarantineUnblock(const std::string& applicationPath);

// A kill entry carrying the identity the target must still have when the
// helper sends the signal.
Value killProcess(pid_t pid, KillSignal signal, const platform::ProcessIdentity& identity);

// Observes the process now and builds its kill entry; nothing when the
// process is not running or cannot be observed.
std::optional<Value> killProcess(pid_t pid, KillSignal signal);

// The identity keys of a kill entry, as a dictionary of their own.
Value::Dictionary identityKeys(const platform::ProcessIdentity& identity);

}  // namespace dorvan::client::requests
