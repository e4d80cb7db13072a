/* The report texts of the diagnostic natives, made from a reply already in a record. */
#pragma once

#include "EXC_CommandRecord.h"

/* Each returns a text allocated with malloc (its buffer size in *piSize), or null without memory. */
char* CMN_AffinityReport(const UCB* pucb, bool bDetail, int* piSize);
char* CMN_ConnectionReport(const UCB* pucb, bool bDetail, int* piSize);
char* CMN_CounterReport(const UCB* pucb, int* piSize);
/* Prints the bytes tree of a command-65 reply to the standard output. */
void CMN_PrintBytesTree(const UCB* pucb);
void printBytesInformation();
