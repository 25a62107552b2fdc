"""JAX, in double precision, if this environment has it (bench/setup.sh installs
it), else None: without it the benchmark runs and leaves its columns empty."""

try:
    import jax
except ImportError:
    jax = None
else:
    jax.config.update("jax_enable_x64", True)
