# Files that a batched build (LX_UNITY) compiles alone, for names that clash with a neighbour's in a
# batch. None does: each file keeps its local helpers in a namespace of its own.
set(LX_UNITY_ALONE
)
