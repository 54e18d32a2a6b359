// Operations on file names that the kernel's handle services do not offer:
// what replacing a whole file in one step needs.
#pragma once

#include <cstddef>

// Into `target` (`size` bytes) the file `name` stands for once symbolic links
// are followed (`name` itself when it does not exist yet), and into
// `temporary` (`size` bytes) a name beside it that no other thread or
// process of this machine picks. False when they do not fit, or when `name`
// is not a file that can be replaced by renaming another over it.
bool temporaryNameBeside(const char* name, char* target, char* temporary, size_t size);
// Gives `name` the permission bits of `model`, when `model` exists.
void copyFileMode(const char* model, const char* name);
// Puts the file `from` in the place of `to` in one step. True on success.
bool replaceFileName(const char* from, const char* to);
// Removes the file `name`, if it exists.
void removeFileName(const char* name);
