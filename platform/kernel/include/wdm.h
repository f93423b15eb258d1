// What a kernel-mode driver includes: the kernel stand-in's whole interface.
#pragma once

#include <kernel/ntstatus.h>
#include <kernel/ntdef.h>
#include <kernel/pool.h>
#include <kernel/ke.h>
#include <kernel/workitem.h>
#include <kernel/io.h>
#include <kernel/registry.h>
