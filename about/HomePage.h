// The program's home page, opened from the main window's Home item and the About logo.
#pragma once

inline constexpr char kHomePageUrl[] = "https://parvelin.example.org/";
