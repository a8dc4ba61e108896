#pragma once
#include <span>

// The tray icon PNG, embedded at build time.
std::span<const unsigned char> trayIconPng();
