// SPDX-License-Identifier: Apache-2.0
/* The phrases of the library's trace that other programs read: kivctl's
 * trace scanner counts and parses them, the library prints them. Both take
 * them from here, so that neither can drift from the other.
 *
 * String literals, not constants: the library pastes them into its printf
 * formats, which then stay literals (checked by the compiler where it can).
 * Each phrase is given without the newline that opens its line. */
#ifndef KIVAPI_KIVTRACEPHRASES_H
#define KIVAPI_KIVTRACEPHRASES_H

/* The unit line, three lines for each announcement:
 * "CKivDataStrm: KIV v<version> <address>: <text> <text> (M<m1>/<m2>/<m3>)",
 * "   ZEK:<zek>  KIVTerminal:<terminal>", "   Source: <text> <text>". */
#define KIV_TRACE_UNIT_HEADER "CKivDataStrm: KIV v"
#define KIV_TRACE_UNIT_ZEK "   ZEK:"
#define KIV_TRACE_UNIT_TERMINAL "  KIVTerminal:"
#define KIV_TRACE_UNIT_SOURCE "   Source: "

/* A request sent to a new address, "S=<lba>; ", on a line of its own; the
 * same request sent again, a lone "s". */
#define KIV_TRACE_SEND "S="
#define KIV_TRACE_REPEAT "s"
/* Data at another address than the one expected: "R=<lba>(exp:<lba>); ". */
#define KIV_TRACE_GAP "R="
#define KIV_TRACE_GAP_EXPECTED "(exp:"

/* A unit's status report: "StrmPktCmd_Status: <status>". */
#define KIV_TRACE_STATUS_REPORT "StrmPktCmd_Status: "
/* A write acknowledgement that answers no chunk in flight (a copy, or the
 * first answer to a chunk sent again): "Stale StrmPktCmd_AccessData
 * Response ignored: LBA=<lba> Count=<units>". */
#define KIV_TRACE_STALE_ANSWER "Stale StrmPktCmd_AccessData Response ignored: LBA="
/* "Sent Status request to <address>". */
#define KIV_TRACE_STATUS_REQUEST "Sent Status request to"
/* A write chunk's acknowledgement, or a read's answer: "...Error: <result>". */
#define KIV_TRACE_ACCESS_RESULT "StrmPktCmd_AccessData Response Error: "
/* The end of an operation: "Operation is completed. Error: <result>". */
#define KIV_TRACE_COMPLETED "Operation is completed. Error: "
/* The recovery timer's reason, written before the send line of its request:
 * "Recovery request: <reason>; ". */
#define KIV_TRACE_RECOVERY_REQUEST "Recovery request: "
/* A write that ends with KIV_RESULT_UNPROVED names, before its completion
 * line, each run of units whose acknowledgement could not show that the
 * unit stored them: "Write not proven: LBA=<lba> Count=<units>", one line a
 * run, at most KIV_UNPROVED_RUNS_MAX lines; beyond that the last line covers
 * everything up to the write's end. */
#define KIV_TRACE_UNPROVED "Write not proven: LBA="
#define KIV_TRACE_UNPROVED_COUNT " Count="
#define KIV_UNPROVED_RUNS_MAX 64
/* Trace calls that the trace's output did not take in time (a pipe whose
 * reader stopped) are dropped; once it takes data again, this line comes
 * first: "Trace lines dropped: <count>, the trace's output took no more".
 * Whatever a reader learns from the lines around it may be missing a line. */
#define KIV_TRACE_DROPPED "Trace lines dropped: "
/* Open's own closing line when it fails; the line before it says why. */
#define KIV_TRACE_OPEN_FAILED "CKivDataStrm failed to open"

#endif /* KIVAPI_KIVTRACEPHRASES_H */
