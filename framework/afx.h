// The framework core in one include.
#pragma once

#include "afxarchive.h"
#include "afxcoll.h"
#include "afxexcept.h"
#include "afxfile.h"
#include "afxfence.h"
#include "afxfind.h"
#include "afxhandle.h"
#include "afxmt.h"
#include "afxobject.h"
#include "afxstr.h"
