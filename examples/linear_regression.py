"""Fit a linear model and a two-layer model by gradient descent with tarnex tensors.

The data set is synthetic and seeded: y = X·w_true + noise. A column of ones in X
carries the bias, since tarnex does not broadcast. Both models are trained with
nothing but tarnex's matmul, arithmetic, sum, backward and grad, and their
end-to-end weights are then compared with NumPy's least-squares solution:

- linear: prediction X·w;
- two-layer: prediction X·W1·W2. tarnex has no activation functions, so this
  network is a factorised linear map, and gradient descent has to find the same
  least-squares weights through a chain of two products.

Exit status 1 means a model's weights differ from the least-squares solution by
more than the tolerance.
"""

import argparse
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

import tarnex

Array = npt.NDArray[np.float64]
LossFunction = Callable[[Sequence[tarnex.Tensor]], tarnex.Tensor]

PROGRESS_LINES = 5


@dataclass
class Fit:
    parameters: list[Array]
    loss: float


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--samples", type=int, default=1000, help="rows of the data set (default: %(default)s)")
    parser.add_argument("--features", type=int, default=5, help="input columns before the bias (default: %(default)s)")
    parser.add_argument("--hidden", type=int, default=4, help="width of the two-layer model (default: %(default)s)")
    parser.add_argument("--epochs", type=int, default=200, help="gradient steps per model (default: %(default)s)")
    parser.add_argument("--learning-rate", type=float, default=0.1, help="step size (default: %(default)s)")
    parser.add_argument("--noise", type=float, default=0.1, help="noise standard deviation (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=7, help="random seed (default: %(default)s)")
    parser.add_argument(
        "--tolerance",
        type=float,
        default=1e-6,
        help="largest accepted difference from the least-squares weights (default: %(default)s)",
    )
    return parser.parse_args(argv)


def make_data(rng: np.random.Generator, samples: int, features: int, noise: float) -> tuple[Array, Array]:
    inputs = rng.normal(size=(samples, features))
    design = np.hstack([inputs, np.ones((samples, 1))])
    true_weights = rng.normal(size=(features + 1, 1))
    targets = design @ true_weights + noise * rng.normal(size=(samples, 1))
    return design, targets


def mean_squared_error(prediction: tarnex.Tensor, targets: tarnex.Tensor, samples: int) -> tarnex.Tensor:
    residual = prediction - targets
    return (residual * residual).sum() * (1.0 / samples)


def gradient_descent(
    label: str, initial: list[Array], loss_of: LossFunction, epochs: int, learning_rate: float
) -> Fit:
    parameters = initial
    block = max(1, epochs // PROGRESS_LINES)
    loss_value = float("nan")
    for epoch in range(1, epochs + 1):
        # Gradients accumulate on a tensor, so every step starts from fresh leaves.
        leaves = [tarnex.Tensor(values) for values in parameters]
        loss = loss_of(leaves)
        loss.backward()
        loss_value = loss[0, 0]
        parameters = [values - learning_rate * leaf.grad for values, leaf in zip(parameters, leaves)]
        if epoch == 1 or epoch % block == 0 or epoch == epochs:
            print(f"{label:<10} epoch {epoch:>{len(str(epochs))}}/{epochs}  loss {loss_value:.8f}")
    return Fit(parameters, loss_value)


def largest_difference(weights: Array, reference: Array) -> float:
    return float(np.max(np.abs(weights - reference)))


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    rng = np.random.default_rng(args.seed)
    design, targets = make_data(rng, args.samples, args.features, args.noise)
    least_squares = np.linalg.lstsq(design, targets, rcond=None)[0]
    print(f"data: {args.samples} samples, {args.features} features and a bias column, seed {args.seed}")

    inputs = tarnex.Tensor(design)
    outputs = tarnex.Tensor(targets)
    columns = design.shape[1]

    linear = gradient_descent(
        "linear",
        [np.zeros((columns, 1))],
        lambda p: mean_squared_error(inputs.matmul(p[0]), outputs, args.samples),
        args.epochs,
        args.learning_rate,
    )
    two_layer = gradient_descent(
        "two-layer",
        [rng.normal(scale=0.5, size=(columns, args.hidden)), rng.normal(scale=0.5, size=(args.hidden, 1))],
        lambda p: mean_squared_error(inputs.matmul(p[0]).matmul(p[1]), outputs, args.samples),
        args.epochs,
        args.learning_rate,
    )

    differences = {
        "linear": largest_difference(linear.parameters[0], least_squares),
        "two-layer": largest_difference(two_layer.parameters[0] @ two_layer.parameters[1], least_squares),
    }
    print(f"final loss: linear {linear.loss:.6f}, two-layer {two_layer.loss:.6f}")
    # Differences at rounding level vary with the CPU and the BLAS kernel; only
    # the verdict against the tolerance holds on every machine.
    failed = [label for label, difference in differences.items() if not difference <= args.tolerance]
    for label, difference in differences.items():
        if label in failed:
            print(f"{label:<10} {difference:.2e} from the least-squares weights, more than {args.tolerance:g}")
        else:
            print(f"{label:<10} within {args.tolerance:g} of the least-squares weights")
    if failed:
        print(f"error: {', '.join(failed)} did not reach the least-squares weights", file=sys.stderr)
        return 1
    print("both models agree with numpy.linalg.lstsq")
    return 0


if __name__ == "__main__":
    sys.exit(main())
