package com.zentrovia.service;

import java.util.Objects;

/** Parameters of the sensor's navigation function, carried to and from the HAL daemon as is. */
public class NavigationConfig {
    public boolean mSwitchXY;
    public boolean mFlipX;
    public boolean mFlipY;
    public boolean mEnableX;
    public boolean mEnableY;
    public int mSingleClickTimeMin;
    public int mSingleClickTimeMax;
    public int mHoldClickTimeMin;
    public int mDirectionThresholdX;
    public int mDirectionThresholdY;
    public int mImgMinMoveUp;
    public int mImgMinMoveDown;
    public int mImgMinMoveLeft;
    public int mImgMinMoveRight;
    public int mSubareaMinMoveUp;
    public int mSubareaMinMoveDown;
    public int mSubareaMinMoveLeft;
    public int mSubareaMinMoveRight;

    public NavigationConfig() {}

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof NavigationConfig)) return false;
        NavigationConfig o = (NavigationConfig) other;
        return mSwitchXY == o.mSwitchXY && mFlipX == o.mFlipX && mFlipY == o.mFlipY
                && mEnableX == o.mEnableX && mEnableY == o.mEnableY
                && mSingleClickTimeMin == o.mSingleClickTimeMin
                && mSingleClickTimeMax == o.mSingleClickTimeMax
                && mHoldClickTimeMin == o.mHoldClickTimeMin
                && mDirectionThresholdX == o.mDirectionThresholdX
                && mDirectionThresholdY == o.mDirectionThresholdY
                && mImgMinMoveUp == o.mImgMinMoveUp && mImgMinMoveDown == o.mImgMinMoveDown
                && mImgMinMoveLeft == o.mImgMinMoveLeft && mImgMinMoveRight == o.mImgMinMoveRight
                && mSubareaMinMoveUp == o.mSubareaMinMoveUp
                && mSubareaMinMoveDown == o.mSubareaMinMoveDown
                && mSubareaMinMoveLeft == o.mSubareaMinMoveLeft
                && mSubareaMinMoveRight == o.mSubareaMinMoveRight;
    }

    @Override
    public int hashCode() {
        return Objects.hash(mSwitchXY, mFlipX, mFlipY, mEnableX, mEnableY, mSingleClickTimeMin,
                mSingleClickTimeMax, mHoldClickTimeMin, mDirectionThresholdX, mDirectionThresholdY,
                mImgMinMoveUp, mImgMinMoveDown, mImgMinMoveLeft, mImgMinMoveRight,
                mSubareaMinMoveUp, mSubareaMinMoveDown, mSubareaMinMoveLeft, mSubareaMinMoveRight);
    }

    @Override
    public String toString() {
        return "NavigationConfig{switchXY=" + mSwitchXY + ", flipX=" + mFlipX + ", flipY=" + mFlipY
                + ", enableX=" + mEnableX + ", enableY=" + mEnableY
                + ", singleClickTime=" + mSingleClickTimeMin + ".." + mSingleClickTimeMax
                + ", holdClickTimeMin=" + mHoldClickTimeMin
                + ", directionThreshold=" + mDirectionThresholdX + "/" + mDirectionThresholdY
                + ", imgMinMove=" + mImgMinMoveUp + "/" + mImgMinMoveDown + "/" + mImgMinMoveLeft
                + "/" + mImgMinMoveRight + ", subareaMinMove=" + mSubareaMinMoveUp + "/"
                + mSubareaMinMoveDown + "/" + mSubareaMinMoveLeft + "/" + mSubareaMinMoveRight + "}";
    }
}
