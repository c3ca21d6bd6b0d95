// The support layer shared by all seven modules; a module includes only this header.
#pragma once
#include "ref.hpp"
#include "convert.hpp"
#include "buffer.hpp"
#include "sequence.hpp"
#include "function.hpp"
#include "module.hpp"
