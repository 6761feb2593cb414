/* Counts, on the calling thread, the MPI operations that a process can only complete together
 * with others: the collectives, the communicator constructions, and the point-to-point messages
 * that the linear-algebra libraries exchange between neighbouring parts. Preloaded into a job, it
 * lets a script see whether a call of the module met the other processes. */
#include <mpi.h>

/* Starts at zero in each thread and is never reset, so a reader takes the difference of two
   readings: 7 before a call and 9 after it mean two operations. Operations made on another thread
   do not show up here. */
static __thread unsigned long counted;
/* Holds up to 63 characters and the terminator; empty until the thread's first counted operation. */
static __thread char last[64];

unsigned long vornel_collectives_counted(void) { return counted; }
/* Returns the thread's own buffer, not a copy: the next counted operation overwrites it, so a
   caller that wants to keep the name must copy it first. */
char const* vornel_last_collective(void) { return last; }

static void note(char const* name)
{
    ++counted;
    int i = 0;
    /* Stops at 63 characters, which leaves room for the terminator; a longer name would be cut
       short. */
    for (; name[i] != '\0' && i < (int)sizeof last - 1; ++i) last[i] = name[i];
    /* Ends the new name where the copy stopped. After MPI_Allreduce, storing MPI_Bcast puts the
       terminator at index 9 and hides the leftover "uce". */
    last[i] = '\0';
}

/* Defines a function under MPI's own name, which a preloaded library puts ahead of the real one,
   and forwards to the PMPI_ entry point of the profiling interface. Forwarding to the MPI_ name
   would call itself without end. The count comes first, so an operation that blocks or fails is
   still counted, and MPI's return code passes through unchanged. The parameter and argument lists
   come in parentheses so that their commas do not split them into further macro arguments. */
#define COUNT(name, params, args)                                                                               \
    int name params                                                                                             \
    {                                                                                                           \
        note(#name);                                                                                            \
        return P##name args;                                                                                    \
    }

/* Expands to int MPI_Barrier(MPI_Comm c) { note("MPI_Barrier"); return PMPI_Barrier(c); }. Each
   signature in the list must agree with the declaration in mpi.h, or the file does not compile. An
   operation absent from the list goes through uncounted: a nonblocking one counts once when it
   starts, and the MPI_Wait that completes it adds nothing. */
COUNT(MPI_Barrier, (MPI_Comm c), (c))
COUNT(MPI_Bcast, (void* b, int n, MPI_Datatype t, int r, MPI_Comm c), (b, n, t, r, c))
COUNT(MPI_Allreduce, (const void* s, void* b, int n, MPI_Datatype t, MPI_Op o, MPI_Comm c), (s, b, n, t, o, c))
COUNT(MPI_Reduce, (const void* s, void* b, int n, MPI_Datatype t, MPI_Op o, int r, MPI_Comm c),
      (s, b, n, t, o, r, c))
COUNT(MPI_Scan, (const void* s, void* b, int n, MPI_Datatype t, MPI_Op o, MPI_Comm c), (s, b, n, t, o, c))
COUNT(MPI_Exscan, (const void* s, void* b, int n, MPI_Datatype t, MPI_Op o, MPI_Comm c), (s, b, n, t, o, c))
COUNT(MPI_Gather, (const void* s, int sn, MPI_Datatype st, void* b, int n, MPI_Datatype t, int r, MPI_Comm c),
      (s, sn, st, b, n, t, r, c))
COUNT(MPI_Gatherv,
      (const void* s, int sn, MPI_Datatype st, void* b, const int* n, const int* d, MPI_Datatype t, int r, MPI_Comm c),
      (s, sn, st, b, n, d, t, r, c))
COUNT(MPI_Scatter, (const void* s, int sn, MPI_Datatype st, void* b, int n, MPI_Datatype t, int r, MPI_Comm c),
      (s, sn, st, b, n, t, r, c))
COUNT(MPI_Scatterv,
      (const void* s, const int* sn, const int* d, MPI_Datatype st, void* b, int n, MPI_Datatype t, int r, MPI_Comm c),
      (s, sn, d, st, b, n, t, r, c))
COUNT(MPI_Allgather, (const void* s, int sn, MPI_Datatype st, void* b, int n, MPI_Datatype t, MPI_Comm c),
      (s, sn, st, b, n, t, c))
COUNT(MPI_Allgatherv,
      (const void* s, int sn, MPI_Datatype st, void* b, const int* n, const int* d, MPI_Datatype t, MPI_Comm c),
      (s, sn, st, b, n, d, t, c))
COUNT(MPI_Alltoall, (const void* s, int sn, MPI_Datatype st, void* b, int n, MPI_Datatype t, MPI_Comm c),
      (s, sn, st, b, n, t, c))
COUNT(MPI_Alltoallv,
      (const void* s, const int* sn, const int* sd, MPI_Datatype st, void* b, const int* n, const int* d,
       MPI_Datatype t, MPI_Comm c),
      (s, sn, sd, st, b, n, d, t, c))
COUNT(MPI_Reduce_scatter, (const void* s, void* b, const int* n, MPI_Datatype t, MPI_Op o, MPI_Comm c),
      (s, b, n, t, o, c))
COUNT(MPI_Ibarrier, (MPI_Comm c, MPI_Request* q), (c, q))
COUNT(MPI_Ibcast, (void* b, int n, MPI_Datatype t, int r, MPI_Comm c, MPI_Request* q), (b, n, t, r, c, q))
COUNT(MPI_Iallreduce, (const void* s, void* b, int n, MPI_Datatype t, MPI_Op o, MPI_Comm c, MPI_Request* q),
      (s, b, n, t, o, c, q))
COUNT(MPI_Comm_split, (MPI_Comm c, int colour, int key, MPI_Comm* out), (c, colour, key, out))
COUNT(MPI_Comm_dup, (MPI_Comm c, MPI_Comm* out), (c, out))
COUNT(MPI_Comm_create, (MPI_Comm c, MPI_Group g, MPI_Comm* out), (c, g, out))
COUNT(MPI_Isend, (const void* b, int n, MPI_Datatype t, int d, int tag, MPI_Comm c, MPI_Request* q),
      (b, n, t, d, tag, c, q))
COUNT(MPI_Irecv, (void* b, int n, MPI_Datatype t, int s, int tag, MPI_Comm c, MPI_Request* q), (b, n, t, s, tag, c, q))
COUNT(MPI_Send, (const void* b, int n, MPI_Datatype t, int d, int tag, MPI_Comm c), (b, n, t, d, tag, c))
COUNT(MPI_Recv, (void* b, int n, MPI_Datatype t, int s, int tag, MPI_Comm c, MPI_Status* st), (b, n, t, s, tag, c, st))
COUNT(MPI_Sendrecv,
      (const void* sb, int sn, MPI_Datatype st, int d, int stag, void* rb, int rn, MPI_Datatype rt, int s, int rtag,
       MPI_Comm c, MPI_Status* status),
      (sb, sn, st, d, stag, rb, rn, rt, s, rtag, c, status))
COUNT(MPI_File_open, (MPI_Comm c, const char* name, int mode, MPI_Info i, MPI_File* f), (c, name, mode, i, f))
